/*
 * Checks that moments print in call order as milliseconds since the given start, 1040 - 1000
 * giving 40. The second test uses process-wide marks, so nothing else in the process may take the
 * line first.
 */
#include "src/app/startup_marks.h"

#include <gtest/gtest.h>

using namespace nv::app;

TEST(StartupMarks, MomentsAreCountedFromTheProcessStartInTheirOrder) {
  StartupMarks m(1000);
  EXPECT_EQ(m.text(), "");
  m.mark("módulo da janela", 1040);
  m.mark("página carregada", 1650);
  EXPECT_EQ(m.text(), "início: módulo da janela em 40 ms; página carregada em 650 ms");
}

TEST(StartupMarks, TheProcessLineIsTakenOnceAndLaterMarksAreIgnored) {
  startup_mark("a");
  startup_mark("b");
  std::string line = startup_marks_take();
  EXPECT_EQ(line.rfind("início: a em ", 0), 0u) << line;
  EXPECT_NE(line.find("; b em "), std::string::npos) << line;
  startup_mark("c");
  EXPECT_EQ(startup_marks_take(), "");
}
