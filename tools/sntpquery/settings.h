// sntpquery's settings, as the command line gives them, and the limits and exit statuses that
// more than one of its parts knows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sntpquery {

constexpr int kBadUsage = 64;
constexpr int kCannotWrite = 74;
constexpr std::size_t kMostHosts = 32;

struct Settings {
    bool json = false, quiet = false, legacy = false, stripchart = false, select = false;
    bool eachAddress = false, check = false, prometheus = false;
    // --check's thresholds; a negative one is not set.
    double warnOffset = 60.0, critOffset = 120.0, warnDistance = -1, critDistance = -1;
    int warnStratum = -1, critStratum = -1;
    std::uint32_t timeoutMs = 0, samples = 0;
    std::uint16_t port = 0;
    std::uint8_t family = 0;
    double intervalSeconds = 1.0;
    bool intervalGiven = false;
    long count = -1;  // stripchart samples; -1: until interrupted
    std::vector<std::string> hosts;
    bool nts = false;
    bool ntsBootstrap = false;  // --nts-bootstrap: a machine whose clock may be wrong
    std::string ntsTrust;
    std::string output;  // --output: the file written in place of standard output
};

}  // namespace sntpquery
