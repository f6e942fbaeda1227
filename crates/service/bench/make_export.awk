# Writes a synthetic project export: a header and ROWS rows of 16 columns,
# tab-separated. VERSION 1 is the older export, 2 the newer: between them
# about 1% of the rows change their Discord data, 0.5% go and 0.5% come.
# Run as: awk -v ROWS=1000000 -v VERSION=1 -f make_export.awk
BEGIN {
  srand(20240611)
  print "Title\tStatus\tAssignees\tgithub_profile_url\tdiscord_username" \
        "\tdiscord_user_id\tavatar_hash\tavatar_gh_sha\tShopify Profile URL" \
        "\tPurpose\tPurpose_color\tVision Rx - OD\tVision Rx - OS" \
        "\tproduct_names\tproduct_shopify_urls\tRepository"
  split("Todo,In review,Shipped,Blocked", status, ",")
  split("Reading,Driving,Screen work,Sport,Spare pair", purpose, ",")
  split("BLUE,GREEN,YELLOW,ORANGE,RED,PINK,PURPLE,GRAY,teal", color, ",")
  for (i = 1; i <= ROWS; i++) {
    r = rand(); d = rand(); p = int(rand() * 1e9)
    id = i
    if (r < 0.005) { if (VERSION == 2) id = ROWS + i; }  # replaced: gone/new
    user = "user" id
    discord_id = id * 7
    if (VERSION == 2 && r >= 0.005 && r < 0.015) discord_id = discord_id + 1
    discord_id = "81" sprintf("%016.0f", discord_id)
    title = (r > 0.999) ? "" : "Recipient " id
    url = (r > 0.9985) ? "" : "https://github.com/" user
    printf "%s\t%s\t%s\t%s\t%s\t%s\t%08x%08x\t%07x\t%s\t%s\t%s\t%+.2f\t%+.2f" \
           "\tFrame %d, Lens %d\t%s\t%s\n",
      title, status[1 + i % 4], (i % 3 ? "ops" : ""), url, user "#" (i % 9999),
      discord_id, p, i, p % 268435456,
      (d < 0.5 ? "https://shop.example/profiles/" user : ""),
      purpose[1 + i % 5], color[1 + i % 9], -d * 4, d * 3 - 1,
      p % 500, p % 700,
      (d < 0.3 ? "https://shop.example/p/frame-" p % 500 : ""),
      "org/recipients"
  }
}
