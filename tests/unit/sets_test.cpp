// SPDX-License-Identifier: BSD-2-Clause
// The set writer that v9 flowsets and IPFIX sets share: header, pad to 4, length on close.
#include <gtest/gtest.h>

#include <vector>

#include "sets.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The exporters' records are all of even length, so they never need 1 or 3 pad bytes: every
// record length mod 4, and a set left without a record, here.
TEST(SetWriter, PadsToFourAndWritesTheLengthPadIncluded) {
    struct Case {
        size_t records; // bytes of records in the set
        size_t length;  // of the set, pad included
        Bytes want;     // the set, then what the writer did not touch
    };
    const Case cases[] = {
        {0,
         4,
         {0x01, 0x02, 0x00, 0x04,   // id 0x0102, length 4
          0xee, 0xee, 0xee, 0xee}}, // not the set's
        {1,
         8,
         {0x01, 0x02, 0x00, 0x08, // id, length 8
          0xaa,                   // record
          0x00, 0x00, 0x00}},     // pad
        {2,
         8,
         {0x01, 0x02, 0x00, 0x08, // id, length 8
          0xaa, 0xaa,             // record
          0x00, 0x00}},           // pad
        {3,
         8,
         {0x01, 0x02, 0x00, 0x08, // id, length 8
          0xaa, 0xaa, 0xaa,       // record
          0x00}},                 // pad
        {4,
         8,
         {0x01, 0x02, 0x00, 0x08, // id, length 8: no pad
          0xaa, 0xaa, 0xaa, 0xaa}},
        {5,
         12,
         {0x01, 0x02, 0x00, 0x0c,   // id, length 12
          0xaa, 0xaa, 0xaa, 0xaa,   // record
          0xaa, 0x00, 0x00, 0x00}}, // record, pad
    };
    for (const Case &c : cases) {
        Bytes buf(c.want.size(), 0xee);
        wire::Writer w(buf);
        SetWriter set;
        set.open(w, 0x0102);
        ASSERT_TRUE(set.holds(0x0102)) << c.records;
        w.bytes(Bytes(c.records, 0xaa));
        EXPECT_EQ(set.close(w), c.length) << c.records;
        EXPECT_FALSE(set.is_open()) << c.records;
        EXPECT_EQ(buf, c.want) << c.records;
    }
}

TEST(SetWriter, OpeningAnotherSetClosesTheOpenOne) {
    Bytes buf(16, 0xee);
    wire::Writer w(buf);
    SetWriter set;
    EXPECT_EQ(set.close(w), 0u); // none open: nothing written
    set.open(w, 256);
    w.u8(0xaa);
    set.open(w, 257);
    EXPECT_FALSE(set.holds(256));
    EXPECT_TRUE(set.holds(257));
    EXPECT_EQ(set.id(), 257);
    w.u16(0xbbbb);
    EXPECT_EQ(set.close(w), 8u);
    EXPECT_EQ(w.size(), 16u);
    const Bytes want = {
        0x01, 0x00, 0x00, 0x08, // id 256, length 8
        0xaa, 0x00, 0x00, 0x00, // record, pad
        0x01, 0x01, 0x00, 0x08, // id 257, length 8
        0xbb, 0xbb, 0x00, 0x00, // record, pad
    };
    EXPECT_EQ(buf, want);
}

TEST(SetWriter, WithoutRoomForAHeaderNoSetOpens) {
    Bytes buf(3, 0xee);
    wire::Writer w(buf);
    SetWriter set;
    set.open(w, 256);
    EXPECT_FALSE(set.is_open());
    EXPECT_EQ(set.close(w), 0u);
    EXPECT_EQ(buf, Bytes(3, 0xee));
}

TEST(SetWriter, DropForgetsTheOpenSetUnclosed) {
    Bytes buf(8, 0xee);
    wire::Writer w(buf);
    SetWriter set;
    set.open(w, 256);
    set.drop();
    EXPECT_FALSE(set.is_open());
    EXPECT_EQ(set.close(w), 0u);
    const Bytes want = {
        0x01, 0x00, 0xee, 0xee, // id 256, length never written
        0xee, 0xee, 0xee, 0xee,
    };
    EXPECT_EQ(buf, want);
}

} // namespace
