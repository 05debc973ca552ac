// Host builds only: puts every piece of the driver's static data back to its load-time value,
// as a fresh load of the image would. The image build has no such operation.
#include "tcg2-driver/core/driver_state_host.h"

#include "tcg2-driver/core/driver_binding.h"
#include "tcg2-driver/core/driver_state.h"

void RestoreDriverLoadState() {
  DriverState = TCG2_DRIVER_STATE{};
  DriverBindingInstance.ImageHandle = nullptr;
  DriverBindingInstance.DriverBindingHandle = nullptr;
}
