// The keyed diff of ingest_bench.sh in DuckDB: the export (read_csv) against
// the previous recipients, keyed by the profile URL's user name (else the
// title), comparing the recipient fields. Prints the counts.
//
//   node duckdb_diff.js MODULE_DIR EXPORT.tsv SNAPSHOT.json THREADS
//   node duckdb_diff.js MODULE_DIR EXPORT.tsv STATE.duckdb THREADS
//
// With a snapshot the previous recipients are its JSON (read_json). With a
// .duckdb file they are the table `recipients` of that database, as a user
// keeping the state in DuckDB would: none while it has no such table, and
// after the diff the table is replaced by this export's recipients.
"use strict";
const [moduleDir, exportPath, previousPath, threads] = process.argv.slice(2);
const inTable = previousPath.endsWith(".duckdb");
const { DuckDBInstance } = require(moduleDir + "/node_modules/@duckdb/node-api");

const quote = (text) => "'" + text.replaceAll("'", "''") + "'";
const palette = [
  ["BLUE", "#4a7cff"], ["GREEN", "#4caf50"], ["YELLOW", "#f0c030"],
  ["ORANGE", "#f0a030"], ["RED", "#e05050"], ["PINK", "#e060a0"],
  ["PURPLE", "#9060e0"], ["GRAY", "#8a92a8"],
];
const color = "CASE upper(trim(\"Purpose_color\")) " +
  palette.map(([name, hex]) => `WHEN '${name}' THEN '${hex}'`).join(" ") +
  " ELSE '#ffffff' END";
// A list cell: split at ',', parts trimmed, empty parts dropped.
const list = (column) =>
  `list_filter(list_transform(string_split(coalesce("${column}", ''), ','), ` +
  `lambda x: trim(x)), lambda x: x <> '')`;
const nonblank = (column) => `nullif(trim("${column}"), '') IS NULL`;
const cell = (column) => `CASE WHEN ${nonblank(column)} THEN NULL ELSE "${column}" END`;

const load = [
  `SET threads = ${Number(threads)}`,
  `CREATE TEMP TABLE current AS SELECT
     coalesce(nullif(lower(regexp_extract(trim(github_profile_url),
                                          '([^/]+)/*$', 1)), ''),
              nullif(trim("Title"), '')) AS recipient_key,
     ${cell("discord_username")} AS discord_username,
     ${cell("discord_user_id")} AS discord_user_id,
     ${cell("avatar_hash")} AS avatar_hash,
     ${cell("avatar_gh_sha")} AS avatar_gh_sha,
     ${cell("Shopify Profile URL")} AS shopify_profile_url,
     ${cell("Purpose")} AS purpose,
     ${color} AS purpose_color,
     ${cell("Vision Rx - OD")} AS vision_rx_od,
     ${cell("Vision Rx - OS")} AS vision_rx_os,
     ${list("product_names")} AS product_names,
     ${list("product_shopify_urls")} AS product_shopify_urls
   FROM read_csv(${quote(exportPath)}, delim = '\t', header = true,
                 all_varchar = true, quote = '"')`,
];
const snapshot = [
  `CREATE TEMP TABLE previous AS SELECT unnest(recipients, recursive := true)
   FROM read_json(${quote(previousPath)}, format = 'unstructured',
                  maximum_object_size = 4000000000)`,
];
const table = [
  `CREATE TABLE IF NOT EXISTS recipients AS FROM current LIMIT 0`,
  `CREATE TEMP VIEW previous AS FROM recipients`,
];
const diff = `SELECT
     (SELECT count(*) FROM current c WHERE c.recipient_key IS NOT NULL AND NOT EXISTS
        (SELECT 1 FROM previous p WHERE p.recipient_key = c.recipient_key)) AS new,
     (SELECT count(DISTINCT c.recipient_key) FROM current c JOIN previous p USING (recipient_key)
       WHERE (c.discord_username, c.discord_user_id, c.avatar_hash,
              c.avatar_gh_sha, c.shopify_profile_url, c.purpose,
              c.purpose_color, c.vision_rx_od, c.vision_rx_os,
              c.product_names, c.product_shopify_urls)
         IS DISTINCT FROM
             (p.discord_username, p.discord_user_id, p.avatar_hash,
              p.avatar_gh_sha, p.shopify_profile_url, p.purpose,
              p.purpose_color, p.vision_rx_od, p.vision_rx_os,
              p.product_names, p.product_shopify_urls)) AS changed,
     (SELECT count(*) FROM previous p WHERE NOT EXISTS
        (SELECT 1 FROM current c WHERE c.recipient_key = p.recipient_key)) AS removed`;
const replace = [
  `BEGIN`,
  `CREATE OR REPLACE TABLE recipients AS
   FROM current WHERE recipient_key IS NOT NULL`,
  `COMMIT`,
  `CHECKPOINT`,
];

(async () => {
  const instance = await DuckDBInstance.create(inTable ? previousPath : ":memory:");
  const connection = await instance.connect();
  for (const statement of [...load, ...(inTable ? table : snapshot)]) {
    await connection.run(statement);
  }
  const [row] = (await connection.runAndReadAll(diff)).getRows();
  if (inTable) {
    for (const statement of replace) await connection.run(statement);
  }
  console.log(`${row[0]} new, ${row[1]} changed, ${row[2]} removed`);
})().catch((error) => {
  console.error(error.message);
  process.exit(1);
});
