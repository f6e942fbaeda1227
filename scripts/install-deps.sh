#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, and only
# those that are missing. Safe to run again; needs root (or sudo) to install.
set -euo pipefail

packages=(
  g++ cmake ninja-build git
  libgtest-dev libgmock-dev libbenchmark-dev libicu-dev libboost1.81-dev
  # Fuzzing (clang with libFuzzer and its sanitizer runtimes) and coverage.
  clang-19 libclang-rt-19-dev gcovr
  # The command-line tool: readers, writers and its allocator.
  libsimdjson-dev libcsv-dev libcli11-dev nlohmann-json3-dev libmimalloc-dev
  # Packaging: the tool's manual page, where its completion goes, and the
  # pkg-config file's test.
  help2man bash-completion pkg-config
  # The GitHub Projects source (libcurl) and its fake GitHub in the tests.
  libcurl4-openssl-dev libcpp-httplib-dev
  # The recipients' store: SQLite, and PostgreSQL's client library with
  # the server the tests start themselves (initdb, pg_ctl).
  libsqlite3-dev libpq-dev postgresql-15
  # The webhook server (`serve`): its HTTP server, and OpenSSL for the
  # deliveries' signatures.
  libmicrohttpd-dev libssl-dev
  # The end-to-end benchmark's CPU and peak-memory figures (/usr/bin/time),
  # and the store's bytes written a day (strace).
  time strace
  # The examples' checks: the crontab entry's dry run (`crontab -n`) and the
  # CI workflow's YAML. Installing cron starts no daemon where policy-rc.d
  # forbids it, and the tests never install a crontab.
  cron yamllint python3-yaml
)

missing=()
for package in "${packages[@]}"; do
  # The package's state alone, so that a held package counts as installed;
  # an unknown package prints nothing and counts as missing.
  state="$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)"
  if [ "$state" != "installed" ]; then
    missing+=("$package")
  fi
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "installing: ${missing[*]}"
if [ "$(id -u)" -eq 0 ]; then
  apt_get=(apt-get)
elif command -v sudo >/dev/null; then
  apt_get=(sudo apt-get)
else
  echo "error: missing packages and no root: ${missing[*]}" >&2
  exit 1
fi
export DEBIAN_FRONTEND=noninteractive
"${apt_get[@]}" update -q
"${apt_get[@]}" install -y -q --no-install-recommends "${missing[@]}"
