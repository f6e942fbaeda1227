// The recipients' store: the current recipients over SQLite, with the
// history of every run, every change and every version of each record.
//
// A target of its own (`service::recipient_store`), so that the ingest module
// stays free of SQLite; include this header.
#pragma once

#include "sync/recipient_store/errors.hpp"   // StoreError, StoreErrorKind
#include "sync/recipient_store/records.hpp"  // StoreState, Run, Change, ...
#include "sync/recipient_store/store.hpp"    // Store, WriteSession
