// fenwatch.exe: the guard service.
#include "guard/GuardService.h"

int main() {
    GuardService service;
    service.Run();  // a process not started as a service has nothing to do
    return 0;
}
