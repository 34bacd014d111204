/*
 * Sets default answers that a test can override, since gmock prefers the newest matching ON_CALL
 * over older ones.
 */
#include "support/mock_tandro_device.h"

using ::testing::Return;

mock_tandro_device::mock_tandro_device() {
    ON_CALL(*this, system()).WillByDefault(Return(SYSTEM_UNKNOWN));
    ON_CALL(*this, timeout()).WillByDefault(Return(2000u));
    ON_CALL(*this, firmware_version()).WillByDefault(Return(std::string("1.0")));
}

mock_tandro_device::~mock_tandro_device() = default;
