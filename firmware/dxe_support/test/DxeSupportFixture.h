// A DXE core for the support library's routines to run on, with this test program standing in
// for a driver image: its DriverGlobals are captured from the core's system table.
#pragma once

#include <gtest/gtest.h>

#include "DxeCore.h"
#include "DxeSupport.h"

class DxeSupportTest : public ::testing::Test {
 protected:
  explicit DxeSupportTest(host::dxe::CoreOptions options = {}) : core_(store_, options) {
    DriverGlobals = {};
    SmmRegistration = {};
    CaptureDriverGlobals(&imageStandIn_, core_.SystemTable());
  }
  ~DxeSupportTest() override {
    DriverGlobals = {};
    SmmRegistration = {};
  }

  host::nvram::VariableStore store_;
  host::dxe::DxeCore core_;
  int imageStandIn_ = 0;
};
