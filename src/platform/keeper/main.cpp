// scmkeeper: the process the model's service manager runs for a service with failure actions.
#include "platform/scm.h"

int main() {
    return plat::scm::KeepService();
}
