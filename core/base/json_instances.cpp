// The one copy of the JSON specializations that json_instances.hpp declares.
#include "core/base/json_instances.hpp"

LORVIX_JSON_SPECIALIZATIONS()
