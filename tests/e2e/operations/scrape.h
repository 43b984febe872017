#pragma once
// Reading the gateway's metrics as a Prometheus server would: one scrape of the operator listener,
// and the values of series in it.
#include <string>

namespace tav::e2e {

// The body of GET path on the metrics listener at port (empty when it did not answer 200).
std::string Scrape(int port, const std::string& path = "/metrics");

// The value of the series written exactly so ("name{a=\"x\"}"), 0 when absent.
double Sample(const std::string& text, const std::string& series);
// Whether the series written exactly so is in the scrape.
bool Has(const std::string& text, const std::string& series);
// The sum of every series of name whose labels hold each of the given label pairs
// (SumOf(t, "tav_redis_commands_total", {"outcome=\"failed\""})).
double SumOf(const std::string& text, const std::string& name, std::initializer_list<std::string> matchers = {});

}  // namespace tav::e2e
