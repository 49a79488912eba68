// Whether the workstation has a physical wired network connection that is up: what the
// service's periodic check compares from one minute to the next.
#pragma once

// True when at least one Ethernet interface is operational and its adapter is a wired
// (media subtype 1), non-virtual (instance id not under ROOT\) device.
bool HasWiredNetworkConnection();
