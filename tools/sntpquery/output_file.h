// sntpquery --output.
#pragma once

#include <string>

namespace sntpquery {

// --output FILE: standard output goes to a new file in FILE's folder, which takes FILE's place
// in one rename once everything is written, whatever the outcome; a reader (node_exporter's
// textfile collector) sees the old file or the new one, never a part, and never a stale one
// because a server failed. The new file's name is unique and ends in ".tmp", which the collector
// skips, and it is removed where the run is interrupted or cannot write.
class OutputFile {
public:
    // False where the file cannot be made (Why says why).
    bool Begin(const std::string& path);
    // Puts the file in place; false where it could not be written or put there (Why says why).
    // Standard output is the process's own again either way.
    bool Finish();
    const std::string& Why() const { return why_; }

private:
    std::string path_, temporary_, why_;
    int saved_ = -1;
};

}  // namespace sntpquery
