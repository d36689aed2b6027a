#!/usr/bin/env bash
# Loads a two-list report page in headless Chromium and checks what the
# browser made of it: every in-page link "#X" has an element with id "X",
# a copied-from link, clicked, opens and targets the source list's card of
# the review it names (also where a target card has the same review id),
# the class cards and file groups are there as details elements, the page
# logs nothing to the console, and the server's links of other schemes than
# http and https are no link targets, so that clicking them runs nothing.
# Leaves the page, its DOMs and screenshots in the output folder.
# Usage: browser_check.sh <page program> <output folder>
set -euo pipefail
program=$1
out=$2
browser=$(command -v chromium || true)
[ -n "$browser" ] || { echo "browser check: chromium is not installed (scripts/install-deps)" >&2; exit 1; }
rm -rf "$out"
mkdir -p "$out"
"$program" "$out/page.html"

# As root the sandbox cannot start; without the zygote the renderer starts
# reliably in a container.
flags=(--headless --no-sandbox --no-zygote --disable-gpu --disable-dev-shm-usage
       --user-data-dir="$out/profile" --enable-logging=stderr --v=0)
run() {
  timeout -k 5 90 "$browser" "${flags[@]}" "$@"
}

# The console detector must see a message the page logs, or a clean run
# proves nothing.
printf '<!doctype html><script>console.error("probe")</script>' > "$out/probe.html"
run --dump-dom "file://$out/probe.html" > /dev/null 2> "$out/probe.log"
grep -q 'CONSOLE.*"probe"' "$out/probe.log" ||
  { echo "browser check: console messages are not visible in the browser log" >&2; exit 1; }

run --dump-dom "file://$out/page.html" > "$out/dom.html" 2> "$out/dom.log"
run --screenshot="$out/page.png" --window-size=1280,1400 "file://$out/page.html" \
  > /dev/null 2> "$out/screenshot.log"
# The page starts with every card closed; a copy with all of them open
# shows the cards, tags and tables to whoever looks at the screenshots.
sed 's/<details/<details open/g' "$out/page.html" > "$out/page-open.html"
run --screenshot="$out/page-open.png" --window-size=1280,2400 "file://$out/page-open.html" \
  > /dev/null 2> "$out/screenshot-open.log"
for shot in page.png page-open.png; do
  [ -s "$out/$shot" ] || { echo "browser check: no screenshot $shot" >&2; exit 1; }
done

if grep -h 'CONSOLE' "$out/dom.log" "$out/screenshot.log" "$out/screenshot-open.log"; then
  echo "browser check: the page logged to the console" >&2
  exit 1
fi

# A copy of the page that opens its links in place (a script link run in
# a new window would act out of sight) notes on each link the scheme the
# browser read, and clicks every link that is neither in the page nor to
# the web; it clicks every in-page link too and notes where the browser
# went: the targeted element, the list it stands in, the review its id tag
# shows and whether its enclosing cards opened. The virtual time lets the
# clicks run before the DOM is dumped.
sed 's/ target="_blank"//g' "$out/page.html" > "$out/page-links.html"
cat >> "$out/page-links.html" <<'JS'
<script>
for (const a of document.querySelectorAll("a[href]")) {
  a.dataset.scheme = a.protocol;
  if (!["http:", "https:", "file:"].includes(a.protocol)) a.click();
  if (!a.getAttribute("href").startsWith("#")) continue;
  a.click();
  const at = document.querySelector(":target");
  if (at === null) continue;
  const list = at.closest("section")?.querySelector("h2");
  let open = true;
  for (let d = at.closest("details"); d !== null; d = d.parentElement.closest("details")) {
    open = open && d.open;
  }
  a.dataset.landed = at.id;
  a.dataset.landedList = list?.id ?? "";
  a.dataset.landedReview = at.querySelector(".tag-id")?.textContent ?? "";
  a.dataset.landedOpen = open;
}
</script>
JS
run --virtual-time-budget=5000 --dump-dom "file://$out/page-links.html" \
  > "$out/dom-links.html" 2> "$out/dom-links.log"

python3 - "$out/dom.html" "$out/dom-links.html" <<'PY'
import html.parser
import sys

class Collect(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.hrefs, self.ids = [], set()
        self.cards = self.files = self.tables = 0
        self.list, self.source_links = None, 0

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "id" in a:
            self.ids.add(a["id"])
        if tag == "h2" and a.get("id") in ("target", "source"):
            self.list = a["id"]
        if a.get("href", "").startswith("#"):
            self.hrefs.append(a["href"][1:])
            if self.list == "source":
                self.source_links += 1
        if tag == "details":
            if a.get("class") == "card-details":
                self.cards += 1
            elif not attrs:
                self.files += 1
        if tag == "table" and "loc-table" in a.get("class", ""):
            self.tables += 1

c = Collect()
c.feed(open(sys.argv[1], encoding="utf-8").read())
problems = [f'href="#{h}" has no id="{h}"' for h in c.hrefs if h not in c.ids]
# Target: NULL_DEREF, LEAK, UNINIT; source: NULL_DEREF, UNINIT.
if c.cards != 5:
    problems.append(f"{c.cards} class cards, want 5")
# Target: 2 + 1 + 2 files; source: 2 + 2.
if c.files != 9:
    problems.append(f"{c.files} file groups, want 9")
if c.tables != 9:
    problems.append(f"{c.tables} location tables, want 9")
if {"target", "source"} - set(c.hrefs):
    problems.append("table of contents links missing")
# The table of contents, and the source links of the five copied cards.
if len(c.hrefs) != 2 + 5:
    problems.append(f"{len(c.hrefs)} in-page links, want 7")
if c.source_links:
    problems.append(f"{c.source_links} links on source cards, want none")

# The server's links: only http and https ones are link targets; the
# others (javascript:, data:, a mixed-case scheme after control bytes) are
# listed as plain text, and none ran when clicked.
class Links(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.links, self.ran, self.items, self.item = [], None, {}, None
        self.in_page, self.anchor = [], None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "body":
            self.ran = a.get("data-ran")
        if tag == "li":
            self.item = ["", None]
        if tag == "a" and "href" in a:
            self.links.append((a["href"], a.get("data-scheme")))
            if self.item is not None:
                self.item[1] = a["href"]
            if a["href"].startswith("#"):
                self.anchor = {**a, "text": ""}

    def handle_endtag(self, tag):
        if tag == "li" and self.item is not None:
            self.items[self.item[0]] = self.item[1]
            self.item = None
        if tag == "a" and self.anchor is not None:
            self.in_page.append(self.anchor)
            self.anchor = None

    def handle_data(self, data):
        if self.item is not None:
            self.item[0] += data
        if self.anchor is not None:
            self.anchor["text"] += data

links = Links()
links.feed(open(sys.argv[2], encoding="utf-8").read())
for i, (href, scheme) in enumerate(links.links):
    in_page = scheme == "file:" and (href == "" or href.startswith("#"))
    if scheme not in ("http:", "https:") and not in_page:
        problems.append(f'link "{href}" has the scheme {scheme}')
if links.ran is not None:
    problems.append(f"the script link of snapshot {links.ran} ran")
for snapshot, want in [("s3", None), ("s4", None), ("s5", None),
                       ("s6", "HTTP://history.example/view?snapshot=s6")]:
    shown = f"Project \"One\" / master / linked by the server as {snapshot}"
    if shown not in links.items:
        problems.append(f"snapshot {snapshot} is not listed")
    elif links.items[shown] != want:
        problems.append(f'snapshot {snapshot} links to "{links.items[shown]}", want "{want}"')
# Each copied-from link, clicked, lands on the card of the review it names,
# in the source list, opened.
copied = "Перенесено с "
followed = [a for a in links.in_page if a["text"].startswith(copied)]
for a in followed:
    want = a["text"][len(copied):]
    landed = (a.get("data-landed"), a.get("data-landed-list"), a.get("data-landed-review"),
              a.get("data-landed-open"))
    if landed != (a["href"][1:], "source", "#" + want, "true"):
        problems.append(f'link "{a["href"]}" ({a["text"]}) landed on id, list, review, open '
                        f'{landed}, want the open source card of review {want}')
if len(followed) != 5:
    problems.append(f"{len(followed)} copied-from links followed, want 5")
for p in problems:
    print("browser check:", p, file=sys.stderr)
sys.exit(1 if problems else 0)
PY
echo "browser check: page, DOM and screenshot in $out"
