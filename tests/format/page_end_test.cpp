// Both formatters read an 8-bit format eight characters at a time, and such a word may reach past
// the format's terminator, but never into the next page. Formats whose terminator is the last
// byte before an inaccessible page, at every alignment, give the reference formatters' text.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "format/compact_print.h"
#include "format/format_args.h"
#include "format/print_engine.h"
#include "format/reference/compact_print_reference.h"
#include "format/reference/print_engine_reference.h"

namespace {

// A readable page followed by one that faults on any access.
class PageBeforeAGap {
 public:
  PageBeforeAGap() : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    void *pages =
        mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) return;
    base_ = static_cast<char *>(pages);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~PageBeforeAGap() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  bool Usable() const { return base_ != nullptr; }

  // Text and its terminator placed so that the terminator is the page's last byte.
  const char *AtTheEnd(const std::string &text) {
    char *start = base_ + page_ - text.size() - 1;
    std::memset(base_, 'x', page_);
    std::memcpy(start, text.c_str(), text.size() + 1);
    return start;
  }

 private:
  size_t page_;
  char *base_ = nullptr;
};

const char *const kFormats[] = {
    "AmdS3SaveLib create BootScriptLock Event fail\n",
    "Heap buffer %d: %d bytes\n",
    "plain text without an end of line, long enough for several words",
    "%a at %lx\r",
    "100%%",
    "tail%",
};

TEST(PageEnd, FormatsEndingBeforeAnInaccessiblePage) {
  PageBeforeAGap memory;
  ASSERT_TRUE(memory.Usable());
  // The first slot points at a string for '%a'; a number conversion shows its address.
  const UINT64 slots[] = {format_test::Ptr("name"), 65536, 0x1234};
  for (const char *whole : kFormats) {
    // Every tail of the format, so that the terminator meets the page end at every alignment.
    for (size_t skip = 0; skip < std::strlen(whole); ++skip) {
      std::string text(whole + skip);
      SCOPED_TRACE("format \"" + text + "\"");
      const char *format = memory.AtTheEnd(text);
      for (UINTN flags : {UINTN{0}, kPrintWideOutput, kPrintCountOnly}) {
        std::vector<char> out(256, 0x5A), expected(256, 0x5A);
        ArgList args{slots, 3, 0}, expectedArgs{slots, 3, 0};
        EXPECT_EQ(
            PrintEngine(out.data(), 100, flags, format, &args),
            format_reference::PrintEngine(expected.data(), 100, flags, format, &expectedArgs));
        EXPECT_EQ(out, expected);
      }
      std::vector<char> out(256, 0x5A), expected(256, 0x5A);
      ArgList args{slots, 3, 0}, expectedArgs{slots, 3, 0};
      EXPECT_EQ(CompactPrintCore(out.data(), 0, format, &args),
                format_reference::CompactPrintCore(expected.data(), 0, format, &expectedArgs));
      EXPECT_EQ(out, expected);
    }
  }
}

}  // namespace
