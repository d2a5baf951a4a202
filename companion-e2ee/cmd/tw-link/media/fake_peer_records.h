#ifndef COMPANION_E2EE_CMD_TW_LINK_MEDIA_FAKE_PEER_RECORDS_H_
#define COMPANION_E2EE_CMD_TW_LINK_MEDIA_FAKE_PEER_RECORDS_H_

// What tw-lab-fake-peer records of its starts (arguments, environment, the lines it read), as
// the media windows' tests read it.

#include <chrono>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace twlink {

// The record's whole lines: a line the peer is still writing, without its line feed yet, is not
// one of them.
inline std::vector<std::string> PeerLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (in.eof()) break;
    lines.push_back(line);
  }
  return lines;
}

// The peer writes its input record as its own process reads; this waits for what a step must
// have left there, bounded so that a broken step fails instead of hanging.
inline bool WaitForPeerLines(const std::string& path,
                             const std::function<bool(const std::vector<std::string>&)>& done) {
  using namespace std::chrono_literals;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until;) {
    if (done(PeerLines(path))) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Whether the peer saw its input end.
inline bool PeerInputEnded(const std::vector<std::string>& lines) {
  return !lines.empty() && lines.back() == "<eof>";
}

}  // namespace twlink

#endif  // COMPANION_E2EE_CMD_TW_LINK_MEDIA_FAKE_PEER_RECORDS_H_
