#pragma once
// The desktop shell: constants and TrayError, the dashboard URL check and
// browser launch, the runtime that starts and drains everything, the
// profile instance guard with run_customer, and the tray with its message
// loop. See each concept header.
#include "pricewright/customer_tray/browser.hpp"
#include "pricewright/customer_tray/constants.hpp"
#include "pricewright/customer_tray/instance.hpp"
#include "pricewright/customer_tray/runtime.hpp"
#include "pricewright/customer_tray/tray.hpp"
