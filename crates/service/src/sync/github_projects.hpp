// The GitHub Projects row source: reads the items of a project (the current
// kind) over GitHub's GraphQL API and hands them to the ingest as rows.
//
// A target of its own (`service::github_projects`), so that the ingest module
// stays free of the network; include this header.
#pragma once

#include "sync/github_projects/curl_transport.hpp"  // CurlTransport
#include "sync/github_projects/http.hpp"            // HttpTransport
#include "sync/github_projects/project_source.hpp"  // GitHubProjectSource
