/*
 * Passes whenever the test program builds and starts; checks nothing else.
 */
#include "support/board_fixture.h"
TEST(Smoke, Builds) { SUCCEED(); }
