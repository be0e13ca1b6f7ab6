#include <gtest/gtest.h>

#include <vector>

#include "app/DeviceList.h"

namespace {

DeviceEvent device(uint32_t address, const char* product)
{
    DeviceEvent d;
    d.address = address;
    d.connectionId = 1;
    d.product = product;
    return d;
}

std::vector<uint32_t> order(const DeviceList& list)
{
    std::vector<uint32_t> out;
    for (const DeviceEvent& d : list)
        out.push_back(d.address);
    return out;
}

// Newest first, a changed device where it stands, and a copy that finds its
// own devices (not those of the list it was copied from).
TEST(DeviceListTest, KeepsTheOrderAndFindsByAddress)
{
    DeviceList list;
    list.push_front(device(5, "a"));
    list.push_front(device(6, "b"));
    list.push_back(device(7, "c"));
    list.push_front(device(5, "changed"));
    EXPECT_EQ(order(list), (std::vector<uint32_t>{6, 5, 7}));
    ASSERT_NE(list.find(5), nullptr);
    EXPECT_EQ(list.find(5)->product, "changed");
    EXPECT_EQ(list.find(8), nullptr);

    DeviceList copy = list;
    EXPECT_TRUE(list.erase(6));
    EXPECT_FALSE(list.erase(6));
    EXPECT_EQ(list.find(6), nullptr);
    EXPECT_EQ(order(list), (std::vector<uint32_t>{5, 7}));
    ASSERT_NE(copy.find(6), nullptr);
    copy.find(7)->product = "copy's";
    EXPECT_EQ(list.find(7)->product, "c");
    EXPECT_EQ(order(copy), (std::vector<uint32_t>{6, 5, 7}));

    list.clear();
    EXPECT_TRUE(list.empty());
    EXPECT_EQ(list.find(5), nullptr);
}

} // namespace
