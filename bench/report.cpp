// The bench's figures: a table beside each figure's floor or reference, and
// the same list as JSON.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace lanrise::bench {

namespace {
// Filled by add() in call order and read in that order by print_table() and write_json(). Nothing
// here merges or clears entries, so a name added twice gives two rows.
std::vector<Figure> g_figures;
}  // namespace

std::FILE* g_out = stdout;
std::vector<std::string> g_notes;

void add(std::string name, double value, std::string unit, std::optional<double> floor, std::string note) {
  g_figures.push_back({std::move(name), value, std::move(unit), floor, std::move(note)});
}

std::string number(double v) {
  char buf[64];
  // Whole numbers, give or take 1e-9, lose their decimals: 250 prints "250", 250.26 prints "250.3"
  // and 3.14159 prints "3.142". NaN fails both comparisons and falls through to %.4g.
  if (std::fabs(v - std::round(v)) < 1e-9 && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else if (std::fabs(v) >= 100)
    std::snprintf(buf, sizeof buf, "%.1f", v);
  else
    std::snprintf(buf, sizeof buf, "%.4g", v);
  return buf;
}

void print_table() {
  // 6 is the length of the heading "figure", the least width the column may have.
  std::size_t wname = 6;
  for (const auto& f : g_figures) wname = std::max(wname, f.name.size());
  std::fprintf(g_out, "\n%-*s %14s %-6s %14s %9s  %s\n", static_cast<int>(wname), "figure", "value", "unit", "floor/ref",
              "x floor", "what");
  // The columns after the name take 49 characters with their gaps; the other 16 run under the
  // free-length note.
  std::fprintf(g_out, "%s\n", std::string(wname + 65, '-').c_str());
  for (const auto& f : g_figures) {
    std::string fl = f.floor ? number(*f.floor) : "-";
    // A floor of 0 is still shown, but has no ratio, since that would divide by zero. Value 30
    // against floor 20 gives 1.5.
    std::string ratio = (f.floor && *f.floor != 0) ? number(f.value / *f.floor) : "-";
    std::fprintf(g_out, "%-*s %14s %-6s %14s %9s  %s\n", static_cast<int>(wname), f.name.c_str(), number(f.value).c_str(),
                f.unit.c_str(), fl.c_str(), ratio.c_str(), f.note.c_str());
  }
  for (const auto& n : g_notes) std::fprintf(g_out, "note: %s\n", n.c_str());
}

namespace {

std::string json_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += c;
    }
  }
  return out;
}

std::string json_number(double v) {
  // JSON has no spelling for NaN or infinity.
  if (!std::isfinite(v)) return "null";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.10g", v);
  return buf;
}

}  // namespace

bool write_json(const std::string& path) {
  std::ofstream out(path);
  if (!out) return false;
  out << "[\n";
  for (std::size_t i = 0; i < g_figures.size(); ++i) {
    const auto& f = g_figures[i];
    out << "  {\"name\": \"" << json_escape(f.name) << "\", \"value\": " << json_number(f.value) << ", \"unit\": \""
        << json_escape(f.unit) << "\", \"floor\": " << (f.floor ? json_number(*f.floor) : "null") << "}"
        << (i + 1 < g_figures.size() ? "," : "") << "\n";
  }
  out << "]\n";
  return static_cast<bool>(out);
}

}  // namespace lanrise::bench
