/*
 * Fetches the metrics page over HTTP and picks series values out of its text. Nothing is kept
 * between calls: a caller takes one text from Scrape and passes it to the lookups, so values read
 * from the same text belong to the same scrape.
 */
#include "scrape.h"

#include <sstream>

#include "support/e2e_process.h"

namespace tav::e2e {

std::string Scrape(int port, const std::string& path) {
  HttpReply r = Http(port, "GET", path);
  return r.status == 200 ? r.body : std::string();
}

double Sample(const std::string& text, const std::string& series) {
  const std::string head = series + " ";
  for (size_t at = 0; (at = text.find(head, at)) != std::string::npos; at += head.size()) {
    // The trailing space in head keeps "a" from matching "a_total 3" or "a{x=\"y\"} 3", and the
    // line-start check skips "# TYPE a counter".
    if (at == 0 || text[at - 1] == '\n') return std::stod(text.substr(at + head.size()));
  }
  return 0;
}

bool Has(const std::string& text, const std::string& series) {
  const std::string head = series + " ";
  for (size_t at = 0; (at = text.find(head, at)) != std::string::npos; at += head.size()) {
    if (at == 0 || text[at - 1] == '\n') return true;
  }
  return false;
}

double SumOf(const std::string& text, const std::string& name, std::initializer_list<std::string> matchers) {
  double sum = 0;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t end = line.find_first_of("{ ");
    if (end == std::string::npos || line.substr(0, end) != name) continue;
    // Searched from the end because a label value may itself hold spaces.
    const size_t space = line.rfind(' ');
    const std::string labels = line.substr(end, space - end);
    bool all = true;
    for (const auto& m : matchers) all = all && labels.find(m) != std::string::npos;
    if (all) sum += std::stod(line.substr(space + 1));
  }
  return sum;
}

}  // namespace tav::e2e
