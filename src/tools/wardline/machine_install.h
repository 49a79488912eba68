// `wardline machine install`: puts the built product into the workstation model.
#pragma once

namespace wardline {

// Copies the deliverables found beside the running tool into the model's program folder,
// registers (or updates) the product's two services and creates the product's registry key.
int RunInstall();

}  // namespace wardline
