/*
 * Exercises fault rules through a live Platform's service tables: a failed call changes nothing,
 * failed calls are still counted, page and pool allocations share the allocation counter,
 * statusless services are counted, and Reboot drops rules and counters.
 */
#include "sim/firmware/faults.h"

#include <gtest/gtest.h>

#include "sim/firmware/platform.h"

namespace sim {
namespace {

class FaultsTest : public ::testing::Test {
 protected:
  EFI_STATUS Pages() {
    EFI_PHYSICAL_ADDRESS address = 0;
    return bs->AllocatePages(AllocateAnyPages, EfiBootServicesData, 1, &address);
  }
  EFI_STATUS Pool() {
    VOID* buffer = nullptr;
    return bs->AllocatePool(EfiBootServicesData, 16, &buffer);
  }

  Platform platform;
  EFI_BOOT_SERVICES* bs = platform.BootServices();
  Faults& faults = platform.Faults();
};

TEST_F(FaultsTest, TheNthCallFailsAloneAndChangesNothing) {
  ASSERT_EQ(Pages(), EFI_SUCCESS);
  // One call is counted already, so the next call succeeds and the one after fails.
  faults.FailCall("AllocatePages", 2, EFI_OUT_OF_RESOURCES);  // counted from now on
  EXPECT_EQ(Pages(), EFI_SUCCESS);
  EXPECT_EQ(Pages(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pages(), EFI_SUCCESS);
  // The failed call allocated nothing: three one-page allocations remain.
  EXPECT_EQ(platform.Memory().Usage(EfiBootServicesData).Pages, 3u);
  // The failed call counts too.
  EXPECT_EQ(faults.Calls("AllocatePages"), 4u);
  EXPECT_EQ(faults.Calls("AllocatePool"), 0u);
}

TEST_F(FaultsTest, EveryCallFailsUntilCleared) {
  faults.FailEveryCall("GetVariable", EFI_DEVICE_ERROR);
  UINT8 byte = 0;
  UINTN size = 1;
  EXPECT_EQ(platform.RuntimeServices()->GetVariable(u"Setup", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &byte),
            EFI_DEVICE_ERROR);
  EXPECT_EQ(platform.RuntimeServices()->GetVariable(u"Setup", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &byte),
            EFI_DEVICE_ERROR);
  faults.Clear("GetVariable");
  EXPECT_EQ(platform.RuntimeServices()->GetVariable(u"Setup", &EFI_GLOBAL_VARIABLE_GUID, nullptr, &size, &byte),
            EFI_NOT_FOUND);
  // Both failed calls and the one that reached the service are counted.
  EXPECT_EQ(faults.Calls("GetVariable"), 3u);
}

TEST_F(FaultsTest, AllocationCountsPagesAndPoolTogether) {
  faults.FailCall(Faults::kAllocation, 3, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pool(), EFI_SUCCESS);
  EXPECT_EQ(Pages(), EFI_SUCCESS);
  // Third allocation overall, counting pool and page calls alike.
  EXPECT_EQ(Pool(), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(Pages(), EFI_SUCCESS);
  // Only the first pool buffer exists; the failed one was never allocated.
  EXPECT_EQ(platform.Memory().PoolOutstanding(), 1u);
  EXPECT_EQ(faults.Calls(Faults::kAllocation), 4u);
}

TEST_F(FaultsTest, ServicesWithoutStatusAreCountedAndRulesEndWithTheBoot) {
  UINT8 a = 1, b = 0;
  bs->CopyMem(&b, &a, 1);
  bs->SetMem(&b, 1, 0);
  // RaiseTPL and RestoreTPL are counted once each, though neither can be made to fail.
  bs->RestoreTPL(bs->RaiseTPL(TPL_NOTIFY));
  EXPECT_EQ(faults.Calls("CopyMem"), 1u);
  EXPECT_EQ(faults.Calls("RaiseTPL"), 1u);
  faults.FailEveryCall("AllocatePool", EFI_OUT_OF_RESOURCES);
  // After the reboot the counters read 0 and the AllocatePool rule no longer applies.
  platform.Reboot();
  EXPECT_EQ(platform.Faults().Calls("CopyMem"), 0u);
  VOID* buffer = nullptr;
  EXPECT_EQ(platform.BootServices()->AllocatePool(EfiBootServicesData, 16, &buffer), EFI_SUCCESS);
}

TEST(FaultsDeathTest, MisnamedOrStatuslessServicesCannotBeArmed) {
  // A Faults object alone, without a platform, is enough to reach the name checks.
  Faults faults;
  EXPECT_DEATH(faults.FailCall("AllocatePage", 1, EFI_OUT_OF_RESOURCES), "AllocatePage");
  EXPECT_DEATH(faults.FailEveryCall("CopyMem", EFI_DEVICE_ERROR), "CopyMem");
}

}  // namespace
}  // namespace sim
