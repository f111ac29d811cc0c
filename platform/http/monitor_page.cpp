// The monitor page: one self-contained HTML text with its styles and script,
// composed once when the monitor is made.

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "platform/core/base64.hpp"
#include "platform/core/text.hpp"
#include "platform/http/monitor.hpp"

namespace platform::http::detail {

namespace {

// %TITLE%, %FONT_URL%, %CHART_URL%, %CHART_INTEGRITY%, %PAUSE_MS% and %BACK%
// are filled in by MonitorPage.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<meta name="robots" content="noindex">
<title>%TITLE%</title>
<link rel="stylesheet" href="%FONT_URL%">
<style>
:root {
  --bg: #f7f5f0;
  --surface: #ffffff;
  --text: #1e2126;
  --muted: #6a6f77;
  --line: #e0dcd2;
  --accent: #b5452c;
  --blue: #2c6fb5;
  --shadow: 0 1px 2px rgba(40, 30, 20, 0.06), 0 4px 16px rgba(40, 30, 20, 0.05);
  color-scheme: light dark;
}
@media (prefers-color-scheme: dark) {
  :root {
    --bg: #16181b;
    --surface: #1d2024;
    --text: #e7e4de;
    --muted: #979ca4;
    --line: #30343a;
    --accent: #f08a6c;
    --blue: #74a7e0;
    --shadow: 0 1px 2px rgba(0, 0, 0, 0.3), 0 4px 16px rgba(0, 0, 0, 0.25);
  }
}
*, *::before, *::after { box-sizing: border-box; }
html { -webkit-text-size-adjust: 100%; text-size-adjust: 100%; }
body {
  margin: 0;
  background: var(--bg);
  color: var(--text);
  font-family: Roboto, system-ui, -apple-system, "Segoe UI", "Noto Sans", "DejaVu Sans", Arial, sans-serif;
  font-weight: 400;
  line-height: 1.5;
}
main { max-width: 72rem; margin: 0 auto; padding: 1.5rem 1.25rem 2.5rem; }
header { display: flex; flex-wrap: wrap; align-items: baseline; justify-content: space-between; gap: 0.25rem 1rem; margin-bottom: 1.25rem; }
.back { margin: 0 0 0.5rem; font-size: 0.9rem; }
.back a { color: var(--accent); text-decoration: none; }
.back a:hover, .back a:focus-visible { text-decoration: underline; }
h1 { margin: 0; font-size: 1.6rem; font-weight: 900; letter-spacing: -0.01em; }
#status { color: var(--muted); font-size: 0.9rem; }
#status.stopped { color: var(--accent); font-weight: 900; }
.grid { display: grid; grid-template-columns: repeat(2, minmax(0, 1fr)); gap: 1.25rem; }
@media (max-width: 48rem) { .grid { grid-template-columns: minmax(0, 1fr); } }
section {
  min-width: 0;
  background: var(--surface);
  border: 1px solid var(--line);
  border-radius: 10px;
  box-shadow: var(--shadow);
  padding: 1rem 1.1rem 0.9rem;
}
h2 { margin: 0; font-size: 0.8rem; font-weight: 900; letter-spacing: 0.08em; text-transform: uppercase; color: var(--muted); }
.figure { margin: 0.15rem 0 0; font-size: 2.1rem; font-weight: 900; line-height: 1.2; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.detail { margin: 0 0 0.6rem; color: var(--muted); font-size: 0.9rem; font-variant-numeric: tabular-nums; overflow-wrap: anywhere; }
.chart { position: relative; height: 11rem; width: 100%; }
/* Chart.js: what it would otherwise inject (render and resize detection). */
@keyframes chartjs-render-animation { from { opacity: 0.99; } to { opacity: 1; } }
.chartjs-render-monitor { animation: chartjs-render-animation 0.001s; }
.chartjs-size-monitor, .chartjs-size-monitor-expand, .chartjs-size-monitor-shrink {
  position: absolute; direction: ltr; left: 0; top: 0; right: 0; bottom: 0;
  overflow: hidden; pointer-events: none; visibility: hidden; z-index: -1;
}
.chartjs-size-monitor-expand > div {
  position: absolute; width: 1000000px; height: 1000000px; left: 0; top: 0;
}
.chartjs-size-monitor-shrink > div {
  position: absolute; width: 200%; height: 200%; left: 0; top: 0;
}
</style>
</head>
<body>
<main>
%BACK%<header>
<h1>%TITLE%</h1>
<span id="status" role="status">Waiting for the first reading…</span>
</header>
<div class="grid">
<section aria-labelledby="cpu-title">
<h2 id="cpu-title">CPU</h2>
<p class="figure" id="cpu-figure">–</p>
<p class="detail" id="cpu-detail">process · machine</p>
<div class="chart"><canvas id="cpu-chart" aria-label="CPU usage over time" role="img"></canvas></div>
</section>
<section aria-labelledby="ram-title">
<h2 id="ram-title">Memory</h2>
<p class="figure" id="ram-figure">–</p>
<p class="detail" id="ram-detail">process · machine in use of total</p>
<div class="chart"><canvas id="ram-chart" aria-label="Memory usage over time" role="img"></canvas></div>
</section>
<section aria-labelledby="rtime-title">
<h2 id="rtime-title">Response time</h2>
<p class="figure" id="rtime-figure">–</p>
<p class="detail" id="rtime-detail">measured by this browser</p>
<div class="chart"><canvas id="rtime-chart" aria-label="Response time over time" role="img"></canvas></div>
</section>
<section aria-labelledby="conns-title">
<h2 id="conns-title">Open connections</h2>
<p class="figure" id="conns-figure">–</p>
<p class="detail" id="conns-detail">process · machine</p>
<div class="chart"><canvas id="conns-chart" aria-label="Open TCP connections over time" role="img"></canvas></div>
</section>
</div>
</main>
<script src="%CHART_URL%" integrity="%CHART_INTEGRITY%" crossorigin="anonymous"></script>
<script>
(function () {
  "use strict";
  var PAUSE_MS = %PAUSE_MS%;
  var MAX_POINTS = 50;  // a chart drops its oldest point beyond this, so shows at most 51
  var styles = getComputedStyle(document.documentElement);
  var ACCENT = styles.getPropertyValue("--accent").trim() || "#b5452c";
  var BLUE = styles.getPropertyValue("--blue").trim() || "#2c6fb5";
  var MUTED = styles.getPropertyValue("--muted").trim() || "#6a6f77";

  function $(id) { return document.getElementById(id); }

  function bytes(n) {
    var units = ["B", "KiB", "MiB", "GiB", "TiB", "PiB"];
    var i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (i === 0 ? n.toFixed(0) : n.toFixed(1)) + " " + units[i];
  }
  function percent(n) { return n.toFixed(1) + " %"; }
  function ms(n) { return n.toFixed(0) + " ms"; }
  function count(n) { return String(Math.round(n)); }

  // The library's own rules are in the page's style: an injected style
  // element would break the page's Content-Security-Policy.
  Chart.platform.disableCSSInjection = true;
  Chart.defaults.global.defaultFontFamily = "Roboto, system-ui, sans-serif";
  Chart.defaults.global.defaultFontColor = MUTED;

  function lineChart(id, series, format) {
    return new Chart($(id), {
      type: "line",
      data: {
        labels: [],
        datasets: series.map(function (s) {
          return {
            label: s.label, data: [], borderColor: s.color, backgroundColor: s.color,
            borderWidth: 2, pointRadius: 0, pointHitRadius: 6,
            lineTension: 0.25, fill: false
          };
        })
      },
      options: {
        responsive: true,
        maintainAspectRatio: false,
        animation: { duration: 0 },
        legend: { display: series.length > 1, position: "bottom", labels: { boxWidth: 10, fontSize: 11 } },
        tooltips: {
          mode: "index", intersect: false,
          callbacks: {
            label: function (item, data) {
              return data.datasets[item.datasetIndex].label + ": " + format(Number(item.value));
            }
          }
        },
        scales: {
          xAxes: [{ display: false }],
          yAxes: [{
            ticks: { beginAtZero: true, maxTicksLimit: 5, fontSize: 11, callback: format },
            gridLines: { color: "rgba(128, 128, 128, 0.15)", zeroLineColor: "rgba(128, 128, 128, 0.3)" }
          }]
        }
      }
    });
  }

  var charts = {
    cpu: lineChart("cpu-chart", [
      { label: "process", color: ACCENT }, { label: "machine", color: BLUE }], percent),
    ram: lineChart("ram-chart", [
      { label: "process", color: ACCENT }, { label: "machine in use", color: BLUE },
      { label: "machine total", color: MUTED }], bytes),
    rtime: lineChart("rtime-chart", [{ label: "client", color: ACCENT }], ms),
    conns: lineChart("conns-chart", [
      { label: "process", color: ACCENT }, { label: "machine", color: BLUE }], count)
  };

  function addPoint(chart, label, values) {
    if (chart.data.labels.length > MAX_POINTS) {
      chart.data.labels.shift();
      chart.data.datasets.forEach(function (d) { d.data.shift(); });
    }
    chart.data.labels.push(label);
    values.forEach(function (v, i) { chart.data.datasets[i].data.push(v); });
    chart.update();
  }

  function update(m, elapsed) {
    var label = new Date().toLocaleTimeString();
    $("cpu-figure").textContent = percent(m.pid.cpu);
    $("cpu-detail").textContent = "process · machine: " + percent(m.os.cpu) +
        " · load: " + m.os.load_avg.toFixed(2);
    $("ram-figure").textContent = bytes(m.pid.ram);
    $("ram-detail").textContent = "process · machine: " + bytes(m.os.ram) + " of " + bytes(m.os.total_ram);
    $("rtime-figure").textContent = ms(elapsed);
    $("conns-figure").textContent = count(m.pid.conns);
    $("conns-detail").textContent = "process · machine: " + count(m.os.conns);
    addPoint(charts.cpu, label, [m.pid.cpu, m.os.cpu]);
    addPoint(charts.ram, label, [m.pid.ram, m.os.ram, m.os.total_ram]);
    addPoint(charts.rtime, label, [elapsed]);
    addPoint(charts.conns, label, [m.pid.conns, m.os.conns]);
    $("status").textContent = "Updated " + label;
  }

  function poll() {
    var started = performance.now();
    // The path, not the whole address: an address with credentials in it
    // cannot be fetched, and the browser sends its stored ones anyway.
    fetch(window.location.pathname + window.location.search, {
      headers: { "Accept": "application/json" },
      credentials: "same-origin",
      cache: "no-store"
    }).then(function (r) {
      if (!r.ok) { throw new Error("HTTP status " + r.status); }
      return r.json();
    }).then(function (m) {
      update(m, performance.now() - started);
      setTimeout(poll, PAUSE_MS);
    }).catch(function (e) {
      console.error("monitor: polling stopped:", e);
      var status = $("status");
      status.textContent = "Polling stopped; reload the page to resume";
      status.className = "stopped";
    });
  }

  poll();
})();
</script>
</body>
</html>
)html";

// Replaces in place, from left to right. The name must not be empty: an empty one matches at every
// position, so the loop would never end. Neither view may point into the text itself, because a
// replacement can move or overwrite its characters.
void ReplaceAll(std::string& text, std::string_view name, std::string_view value) {
  // The search resumes behind the inserted value, so a value that contains the name is not
  // expanded again and cannot loop. With "a%T%b%T%", the name "%T%" and the value "wxyz", the
  // first match is at 1, the text becomes "awxyzb%T%" and the search goes on at 1 + 4 = 5, the
  // "b".
  for (std::size_t at = text.find(name); at != std::string::npos;
       at = text.find(name, at + value.size())) {
    // The value may be shorter or longer than the name, so the rest of the text shifts and the
    // buffer may be reallocated. Holding the position as an index keeps it usable after that.
    text.replace(at, name.size(), value);
  }
}

}  // namespace

// Copies the template and fills one placeholder per call. Each call searches the text as the
// earlier calls left it, so the order of the calls decides which inserted values are searched
// again. The result has to be final before MonitorPolicy sees it, since that hashes the filled-in
// script and style.
std::string MonitorPage(const MonitorOptions& options) {
  std::string page(kPage);
  const long long refresh = options.refresh.count();
  // The default 3000 ms gives a pause of 2800 ms. A refresh of 200 ms or less, zero and negative
  // values included, gives 0, so the script's setTimeout never gets a negative delay. The pause
  // starts once an answer has been drawn, so the time of the request comes on top of it.
  const long long pause = refresh > 200 ? refresh - 200 : 0;
  // This lands inside the inline script as a bare number, so it needs no escaping. It also makes
  // the script's text, and with it the hash in the policy, depend on the refresh option.
  ReplaceAll(page, "%PAUSE_MS%", std::to_string(pause));
  // The address goes into a double-quoted attribute, which the browser decodes before use, so the
  // "&" in the default address still reaches the font host as "&".
  ReplaceAll(page, "%FONT_URL%", platform::text::EscapeHtml(options.font_url));
  ReplaceAll(page, "%CHART_URL%", platform::text::EscapeHtml(options.chart_js_url));
  // The browser runs the library only if the file matches this hash. An option that changes the
  // library's address to another file therefore needs the matching hash too; otherwise Chart is
  // undefined and the inline script stops before its first poll.
  ReplaceAll(page, "%CHART_INTEGRITY%", platform::text::EscapeHtml(options.chart_js_integrity));
  // Fills two places, the document title and the heading, which is why the replacement has to go
  // on past the first match.
  ReplaceAll(page, "%TITLE%", platform::text::EscapeHtml(options.title));
  // Stays empty without a back address, and the placeholder then simply vanishes from the page.
  std::string back;
  if (!options.back_url.empty()) {
    std::string lang;
    // Without a language of its own the link inherits the page's "en". The leading space separates
    // this attribute from the href before it.
    if (!options.back_lang.empty())
      lang = " lang=\"" + platform::text::EscapeHtml(options.back_lang) + "\"";
    // For the address "/admin" and the language "de", the anchor gets href="/admin" lang="de". The
    // arrow is hidden from screen readers, which then read out just the link text. The closing
    // line break is needed because the placeholder shares its line with the header element.
    back = "<p class=\"back\"><a href=\"" + platform::text::EscapeHtml(options.back_url) + "\"" +
           lang + "><span aria-hidden=\"true\">← </span>" +
           platform::text::EscapeHtml(options.back_text) + "</a></p>\n";
  }
  // Comes last, so a placeholder name within the link's text or address is shown as written and
  // not filled in.
  ReplaceAll(page, "%BACK%", back);
  return page;
}

namespace {

// 'sha256-...' of an inline element's text: what lies between the end of
// `open` and the next `close`.
std::string InlineHash(std::string_view page, std::string_view open, std::string_view close) {
  // The match includes the tag's closing bracket, so the chart library's script tag, which has
  // attributes, is passed over and the inline script is found.
  const std::size_t start = page.find(open);
  // An empty result leaves the directive without a hash, and the browser then refuses the inline
  // element.
  if (start == std::string_view::npos) return {};
  // The line break right after the opening tag belongs to the element's text and is hashed with
  // it. The browser hashes the exact text, so trimming here would make the hashes differ.
  const std::size_t body = start + open.size();
  // Searching from the body onwards skips the closing tag of the library's script element, which
  // stands earlier in the page.
  const std::size_t end = page.find(close, body);
  if (end == std::string_view::npos) return {};
  const std::string_view text = page.substr(body, end - body);
  // SHA-256 yields 32 bytes; the call below reports the length it wrote in size.
  unsigned char digest[32];
  unsigned int size = 0;
  // EVP_Digest returns 1 on success; any other result is treated like an element that was not
  // found.
  if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return {};
  // The single quotes are part of the policy syntax: without them the browser would not read this
  // as a hash.
  return "'sha256-" +
         platform::base64::Encode(std::string_view(reinterpret_cast<const char*>(digest), size)) +
         "'";
}

// The scheme and host (and port) of an absolute address.
std::string OriginOf(std::string_view url) {
  const std::size_t sep = url.find("://");
  // A relative address has no scheme and yields an empty string, so it adds no host to its
  // directive.
  if (sep == std::string_view::npos) return {};
  const std::size_t end = url.find_first_of("/?#", sep + 3);
  // An address without path, query or fragment, like the default font files origin, gives npos as
  // the end, and substr then returns the whole of it.
  return std::string(url.substr(0, end));
}

}  // namespace

// The page must be the exact text that is sent, made from the same options. Any later change to
// its inline script or style makes the hash differ, and the browser then ignores that element.
std::string MonitorPolicy(const MonitorOptions& options, std::string_view page) {
  // With 'none' as the default, a kind of resource that falls back to default-src is refused
  // unless a directive below allows it. Something new on the page, such as a media file, needs its
  // own entry here.
  std::string policy = "default-src 'none'; script-src ";
  // Appended piece by piece: a literal + a temporary string makes GCC 12's
  // optimiser warn of an overlapping copy that cannot happen (-Wrestrict).
  policy += InlineHash(page, "<script>", "</script>");
  policy += ' ';
  // This admits the whole host; the integrity hash in the page is what pins the one file. The raw
  // option is used, not the escaped form, because a policy is not HTML.
  policy += OriginOf(options.chart_js_url);
  policy += "; style-src ";
  // Computed from the page itself, so edits to the template's style need no change here.
  policy += InlineHash(page, "<style>", "</style>");
  policy += ' ';
  policy += OriginOf(options.font_url);
  policy += "; font-src ";
  // Separate from the stylesheet's origin because that stylesheet refers to font files on another
  // host.
  policy += OriginOf(options.font_files_origin);
  // The script's polls need connect-src 'self', as they fetch the page's own path. The base-uri,
  // frame-ancestors and form-action directives do not fall back to default-src, so leaving them
  // out would lift those limits.
  policy +=
      "; img-src 'self'; connect-src 'self'; object-src 'none'; base-uri 'none'; "
      "frame-ancestors 'none'; form-action 'none'";
  return policy;
}

}  // namespace platform::http::detail
