// While a folder's entries are replaced one by one and a file is replaced whole, every listing
// and every body the gateway hands out is one state of the share, or an error: never pages or
// chunks of two states put together.
#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>

#include "stream-tools/internal/webdavgateway/write_test_support.h"
#include "testing/scale/scale.h"

namespace webdavgateway {
namespace {

constexpr int kEntries = 120;         // two listing pages
constexpr size_t kFileSize = 300000;  // ten chunks

std::string Entry(char letter, int i) {
  std::string number = std::to_string(i);
  return std::string(1, letter) + std::string(3 - number.size(), '0') + number;
}

class ConsistencyTest : public WritableShareTest {
 protected:
  std::optional<TestReply> Try(std::string_view method, std::string_view target,
                               TestHeaders headers = {}) {
    RawConnection c(port_);
    if (!c.connected() || !c.Send(RequestText(method, target, headers, ""))) return std::nullopt;
    return c.Read();
  }

  // One step of the churn: the next "a" entry becomes its "b" entry (or back, on the next
  // pass); after each pass the file's content is replaced whole by a rename.
  void Step() {
    ::unlink(tree_.Path("share/dir/" + Entry(from_, next_)).c_str());
    int fd = ::open(tree_.Path("share/dir/" + Entry(to_, next_)).c_str(),
                    O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
    if (++next_ < kEntries) return;
    next_ = 0;
    std::swap(from_, to_);
    fill_ = fill_ == 'A' ? 'B' : 'A';
    tree_.Write("file.next", std::string(kFileSize, fill_));
    tree_.Rename("file.next", "share/file");
  }

 private:
  char from_ = 'a';
  char to_ = 'b';
  char fill_ = 'A';
  int next_ = 0;
};

// The names a Depth 1 listing of /dir/ gives, without the folder itself.
std::set<std::string> Names(const std::string& body) {
  std::set<std::string> out;
  static const std::regex href("<D:href>/dir/([^<]+)</D:href>");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), href); it != std::sregex_iterator();
       ++it) {
    out.insert((*it)[1]);
  }
  return out;
}

// Whether `names` is a state the churn passes through: the first k entries under one letter and
// the rest under the other, with at most the entry at k missing while it is being replaced.
bool OneState(const std::set<std::string>& names) {
  for (char first : {'a', 'b'}) {
    const char rest = first == 'a' ? 'b' : 'a';
    for (int k = 0; k <= kEntries; ++k) {
      for (bool gap : {false, true}) {
        if (gap && k == kEntries) continue;
        std::set<std::string> want;
        for (int i = 0; i < k; ++i) want.insert(Entry(first, i));
        for (int i = k + (gap ? 1 : 0); i < kEntries; ++i) want.insert(Entry(rest, i));
        if (names == want) return true;
      }
    }
  }
  return false;
}

TEST_F(ConsistencyTest, ListingsAndBodiesNeverMixTwoStates) {
  tree_.Mkdir("share/dir");
  for (int i = 0; i < kEntries; ++i) tree_.Write("share/dir/" + Entry('a', i), "");
  tree_.Write("share/file", std::string(kFileSize, 'A'));
  Start();

  // Each round runs a burst of steps beside one listing and one download: bursts of every
  // length, so requests meet the share in every phase of a change and also after one.
  int listings = 0;
  int bodies = 0;
  for (int round = 0; round < scale::Count(20); ++round) {
    const int steps = (round * 97) % (2 * kEntries + 1);
    std::thread churn([&] {
      for (int i = 0; i < steps; ++i) Step();
    });
    std::optional<TestReply> list = Try("PROPFIND", "/dir/", {{"Depth", "1"}});
    std::optional<TestReply> get = Try("GET", "/file");
    churn.join();
    if (list && list->result_int() == 207) {
      ++listings;
      EXPECT_TRUE(OneState(Names(list->body()))) << "round " << round;
    }
    if (get && get->result_int() == 200) {
      ++bodies;
      const std::string& body = get->body();
      ASSERT_EQ(body.size(), kFileSize) << "round " << round;
      EXPECT_EQ(body.find_first_not_of(body.front()), std::string::npos) << "round " << round;
    }
  }
  // Once the share holds still, both answer in full again.
  std::optional<TestReply> list = Try("PROPFIND", "/dir/", {{"Depth", "1"}});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->result_int(), 207);
  EXPECT_EQ(Names(list->body()).size(), static_cast<size_t>(kEntries));
  std::optional<TestReply> get = Try("GET", "/file");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(get->result_int(), 200);
  RecordProperty("listings", listings);
  RecordProperty("bodies", bodies);
}

}  // namespace
}  // namespace webdavgateway
