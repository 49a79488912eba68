// Direct edits of the workstation model's rows, for tests that set up network states.
#pragma once

#include <functional>
#include <string>

#include "platform/model/model_tables.h"

// Applies `change` to the named adapter's row in one transaction; fails the test when the
// adapter does not exist.
void ChangeAdapter(const std::string& name,
                   const std::function<void(plat::model::AdapterRow&)>& change);
