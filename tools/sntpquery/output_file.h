// sntpquery --output.
#pragma once

#include <string>

namespace sntpquery {

// --output FILE: standard output goes to a new file in FILE's folder, which takes FILE's place
// in one rename once everything is written, whatever the outcome; a reader (node_exporter's
// textfile collector) sees the old file or the new one, never a part, and never a stale one
// because a server failed. The new file's name ends in ".tmp", which the collector skips, and it
// is removed where the run is interrupted or cannot write.
class OutputFile {
public:
    // False, with a message, where the file cannot be made.
    bool Begin(const std::string& path);
    // Puts the file in place; the status, or kCannotWrite where it could not be.
    int Finish(int status);

private:
    std::string path_, temporary_;
    int saved_ = -1;
};

}  // namespace sntpquery
