// Compiled only by the test that shows a record cannot declare one member name twice: once as it
// stands, which must compile, and once with TW_REPEATED_NAME, which must not.
#include <string>

#include "base/jsonrecord/record.h"

struct Answer {
  std::string id;
  std::string other;

  static constexpr jsonrecord::Members kMembers{
      jsonrecord::Member("id", &Answer::id),
#ifdef TW_REPEATED_NAME
      jsonrecord::Member("ID", &Answer::other),
#else
      jsonrecord::Member("other", &Answer::other),
#endif
  };
};

int main() { return 0; }
