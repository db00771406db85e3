// A strict reader of the Prometheus text exposition format (0.0.4), for
// tests of the /metrics page: it refuses anything a scraper could read
// differently or not at all, instead of skipping it.
//
// Checked: every line ends in a newline; comment lines are "# HELP name
// text" or "# TYPE name type" (other comments are allowed), each at most
// once per family and before its samples; metric and label names are
// valid; label values are quoted with only \\, \" and \n escapes; no label
// repeats; values are numbers (or +Inf, -Inf, NaN), an optional timestamp
// an integer; a family's samples stand together, carry its name (a
// histogram's with _bucket, _sum or _count) and never repeat a series.
// Histograms: every bucket has "le", counts never fall as le rises, the
// "+Inf" bucket is there and equals _count. Counters are never negative.
#pragma once

#include <cmath>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace promtext {

using Labels = std::map<std::string, std::string>;

struct Sample {
  std::string name;
  Labels labels;
  double value = 0;
};

struct Family {
  std::string type = "untyped";
  std::string help;
  bool has_help = false;
  bool has_type = false;
  std::vector<Sample> samples;
};

struct Page {
  std::map<std::string, Family> families;
  std::string error;  // empty: the text is valid

  // The value of the sample `name` with exactly `labels`, if there is one.
  std::optional<double> value(const std::string& name, const Labels& labels = {}) const {
    for (const auto& [fname, f] : families)
      for (const Sample& s : f.samples)
        if (s.name == name && s.labels == labels) return s.value;
    return std::nullopt;
  }
};

namespace detail {

inline bool name_start(char c, bool colon) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (colon && c == ':');
}
inline bool name_char(char c, bool colon) { return name_start(c, colon) || (c >= '0' && c <= '9'); }

inline bool valid_name(std::string_view s, bool colon) {
  if (s.empty() || !name_start(s[0], colon)) return false;
  for (char c : s)
    if (!name_char(c, colon)) return false;
  return true;
}

inline std::optional<double> number(std::string_view s) {
  if (s == "+Inf") return INFINITY;
  if (s == "-Inf") return -INFINITY;
  if (s == "NaN") return NAN;
  if (s.empty()) return std::nullopt;
  const std::string copy(s);
  char* end = nullptr;
  const double v = std::strtod(copy.c_str(), &end);
  // strtod also takes "inf", "nan" and hexadecimal: the format does not.
  if (end != copy.c_str() + copy.size() || copy.find_first_of("xXiInN") != std::string::npos) return std::nullopt;
  return v;
}

inline bool integer(std::string_view s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Reads `{name="value",...}` from s at `at`; `at` ends after the brace.
inline bool labels(std::string_view s, size_t& at, Labels& out, std::string& error) {
  ++at;  // '{'
  while (at < s.size() && s[at] != '}') {
    size_t start = at;
    while (at < s.size() && name_char(s[at], false)) ++at;
    const std::string name(s.substr(start, at - start));
    if (!valid_name(name, false)) return error = "bad label name", false;
    if (at + 1 >= s.size() || s[at] != '=' || s[at + 1] != '"') return error = "label without =\"", false;
    at += 2;
    std::string value;
    for (;; ++at) {
      if (at >= s.size()) return error = "unterminated label value", false;
      const char c = s[at];
      if (c == '"') break;
      if (c == '\\') {
        if (++at >= s.size()) return error = "unterminated escape", false;
        const char e = s[at];
        if (e == 'n') value += '\n';
        else if (e == '\\' || e == '"') value += e;
        else return error = "bad escape in label value", false;
      } else {
        value += c;
      }
    }
    ++at;  // closing quote
    if (!out.emplace(name, value).second) return error = "label repeated: " + name, false;
    if (at < s.size() && s[at] == ',') ++at;
    else if (at >= s.size() || s[at] != '}') return error = "expected , or } after label", false;
  }
  if (at >= s.size()) return error = "unterminated label set", false;
  ++at;  // '}'
  return true;
}

// The family a sample name belongs to, given the families declared.
inline std::string family_of(const std::string& sample, const std::map<std::string, Family>& families) {
  for (const char* suffix : {"_bucket", "_sum", "_count"}) {
    const std::string_view sv(suffix);
    if (sample.size() > sv.size() && sample.compare(sample.size() - sv.size(), sv.size(), sv) == 0) {
      const std::string base = sample.substr(0, sample.size() - sv.size());
      auto it = families.find(base);
      if (it != families.end() && it->second.type == "histogram") return base;
    }
  }
  return sample;
}

inline bool check_histogram(const std::string& name, const Family& f, std::string& error) {
  std::map<Labels, std::vector<std::pair<double, double>>> series;  // labels without le -> (le, count)
  std::map<Labels, double> counts;
  for (const Sample& s : f.samples) {
    Labels rest = s.labels;
    if (s.name == name + "_bucket") {
      auto le = rest.find("le");
      if (le == rest.end()) return error = name + ": bucket without le", false;
      const auto bound = number(le->second);
      if (!bound) return error = name + ": bad le", false;
      rest.erase(le);
      series[rest].emplace_back(*bound, s.value);
    } else if (s.name == name + "_count") {
      counts[rest] = s.value;
    } else if (s.name != name + "_sum") {
      return error = name + ": histogram sample " + s.name, false;
    }
  }
  if (series.empty()) return error = name + ": no buckets", false;
  for (auto& [labels, buckets] : series) {
    double last_le = -INFINITY, last_count = 0;
    for (const auto& [le, count] : buckets) {
      if (le <= last_le) return error = name + ": le not rising", false;
      if (count < last_count) return error = name + ": bucket counts fall", false;
      last_le = le;
      last_count = count;
    }
    if (!std::isinf(last_le)) return error = name + ": no +Inf bucket", false;
    auto c = counts.find(labels);
    if (c == counts.end() || c->second != last_count) return error = name + ": _count differs from +Inf", false;
  }
  return true;
}

inline bool comment(std::string_view line, Page& page, const std::set<std::string>& closed, std::string& error) {
  const bool help = line.rfind("# HELP ", 0) == 0;
  const bool type = line.rfind("# TYPE ", 0) == 0;
  if (!help && !type) return true;  // any other comment
  std::string_view rest = line.substr(7);
  const size_t sp = rest.find(' ');
  const std::string name(rest.substr(0, sp));
  if (!valid_name(name, true)) return error = "bad name in comment", false;
  if (closed.count(name)) return error = name + ": comment after its samples", false;
  Family& f = page.families[name];
  if (!f.samples.empty()) return error = name + ": comment after its samples", false;
  const std::string text = sp == std::string_view::npos ? std::string() : std::string(rest.substr(sp + 1));
  if (help) {
    if (f.has_help) return error = name + ": HELP twice", false;
    f.has_help = true;
    f.help = text;
    return true;
  }
  if (f.has_type) return error = name + ": TYPE twice", false;
  static const std::set<std::string> TYPES = {"counter", "gauge", "histogram", "summary", "untyped"};
  if (!TYPES.count(text)) return error = name + ": unknown type " + text, false;
  f.has_type = true;
  f.type = text;
  return true;
}

}  // namespace detail

inline Page parse(std::string_view text) {
  using namespace detail;
  Page page;
  std::string& error = page.error;
  if (!text.empty() && text.back() != '\n') return error = "last line without newline", page;
  std::string current;         // the family whose samples are being read
  std::set<std::string> closed;  // families whose samples have ended
  std::set<std::pair<std::string, Labels>> seen;
  size_t line_no = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t nl = text.find('\n', pos);
    const std::string_view line = text.substr(pos, nl - pos);
    pos = nl + 1;
    ++line_no;
    const std::string where = "line " + std::to_string(line_no) + ": ";
    if (line.empty()) continue;
    if (line[0] == '#') {
      if (!comment(line, page, closed, error)) return error = where + error, page;
      continue;
    }
    size_t at = 0;
    while (at < line.size() && name_char(line[at], true)) ++at;
    Sample s;
    s.name = std::string(line.substr(0, at));
    if (!valid_name(s.name, true)) return error = where + "bad metric name", page;
    if (at < line.size() && line[at] == '{' && !labels(line, at, s.labels, error)) return error = where + error, page;
    if (at >= line.size() || line[at] != ' ') return error = where + "no blank before the value", page;
    std::string_view rest = line.substr(at + 1);
    const size_t sp = rest.find(' ');
    const auto v = number(rest.substr(0, sp));
    if (!v) return error = where + "bad value", page;
    if (sp != std::string_view::npos && !integer(rest.substr(sp + 1))) return error = where + "bad timestamp", page;
    s.value = *v;
    const std::string fam = family_of(s.name, page.families);
    if (fam != current) {
      if (closed.count(fam)) return error = where + fam + ": samples not together", page;
      if (!current.empty()) closed.insert(current);
      current = fam;
    }
    if (!seen.emplace(s.name, s.labels).second) return error = where + "series repeated", page;
    Family& f = page.families[fam];
    if (f.type == "counter" && !(s.value >= 0)) return error = where + "negative counter", page;
    if (f.type == "histogram" && s.name == fam) return error = where + "histogram sample without suffix", page;
    f.samples.push_back(std::move(s));
  }
  for (const auto& [name, f] : page.families)
    if (f.type == "histogram" && !check_histogram(name, f, error)) return page;
  return page;
}

}  // namespace promtext
