#include "companion-e2ee/internal/relaywire/client_hello.h"

#include <gtest/gtest.h>

#include "companion-e2ee/internal/relaywire/test_client_hello.h"

namespace relaywire {
namespace {

// Feeds `records` to a reader as the relay reads them: exactly what it asks for each time.
base::Status FeedAll(ClientHelloReader& reader, base::ByteSpan records) {
  size_t at = 0;
  while (!reader.Done()) {
    const size_t want = reader.Want();
    if (at + want > records.size()) return base::Fail("records ended");
    TW_RETURN_IF_ERROR(reader.Take(records.subspan(at, want)));
    at += want;
  }
  return base::Ok();
}

TEST(ClientHello, ReassemblesSplitRecords) {
  const std::string name = "Mixed.Case.Example.";
  base::Bytes message = TestClientHelloMessage(name);
  for (size_t record_size : {size_t{1}, size_t{3}, size_t{40}, message.size()}) {
    base::Bytes records = TestHandshakeRecords(message, record_size);
    ClientHelloReader reader;
    ASSERT_TRUE(FeedAll(reader, records)) << record_size;
    EXPECT_EQ(reader.ServerName(), name);  // unchanged, as sent
    EXPECT_EQ(reader.Records(), records);
  }
}

TEST(ClientHello, RefusesWhatIsNoClientHello) {
  base::Bytes message = TestClientHelloMessage("a.example");
  base::Bytes alert = TestHandshakeRecords(message, message.size());
  alert[0] = 21;
  base::Bytes empty_record = {22, 3, 1, 0, 0};
  base::Bytes server_hello = message;
  server_hello[0] = 2;
  // A message that claims more than 64 KiB, and records that reach 64 KiB before it completes.
  base::Bytes huge = message;
  huge[1] = 0x01;
  base::Bytes long_message = message;
  long_message[1] = 0x00;
  long_message[2] = 0xff;
  long_message[3] = 0xf0;
  long_message.resize(0xfff0 + 4, 0);
  for (const base::Bytes& records :
       {alert, empty_record, TestHandshakeRecords(server_hello, 100),
        TestHandshakeRecords(huge, 100), TestHandshakeRecords(long_message, 1000)}) {
    ClientHelloReader reader;
    EXPECT_FALSE(FeedAll(reader, records));
  }
}

TEST(ClientHello, ServerNameExtension) {
  base::Bytes good = TestClientHelloMessage("h.example");
  auto name = ClientHelloServerName(good);
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "h.example");
  // Without any extensions block, with a name that is no host name, and cut short.
  base::Bytes bare(good.begin(), good.begin() + 4 + 2 + 32 + 1 + 2 + 2 + 2);
  EXPECT_FALSE(ClientHelloServerName(bare));
  base::Bytes other_type = good;
  other_type[other_type.size() - 9 - 3] = 1;
  EXPECT_FALSE(ClientHelloServerName(other_type));
  EXPECT_FALSE(ClientHelloServerName(base::ByteSpan(good).first(38)));
}

}  // namespace
}  // namespace relaywire
