#include <gtest/gtest.h>

#include "corvexa.h"
#include "doubles/journal.h"

TEST(Settings, NullHandle) { EXPECT_EQ(apiAudioRecorderPause(nullptr), 0); }
