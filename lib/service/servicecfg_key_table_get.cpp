#include "tarqsdk/service.h"

namespace {

// The resource lists: which array, under which object, and the layer a
// write goes to. "custom" here is the top-level array, which the runtime
// layer carries; the one under "required_resource" is not a resource list.
constexpr SERVICE_CFG_KEY kKeys[] = {
    {SERVICE_CFG_KEY_VOLUME, "volume", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_SHARE, "share", "required_resource", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_CUSTOM, "custom", nullptr, SERVICE_CFG_TYPE_RUNTIME},
    {SERVICE_CFG_KEY_UPSTART, "upstart", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_SYSV, "sysv", "init_job_map", SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_REQUIRED_TARQSERVICE, "required_tarqservice", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_CONFLICT_TARQSERVICE, "conflict_tarqservice", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_FIREWALL_SECTION_MAP, "firewall_section_map", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {SERVICE_CFG_KEY_REQUEST_SERVICE, "request_service", nullptr, SERVICE_CFG_TYPE_OVERRIDE},
    {0, nullptr, nullptr, 0},
};

}  // namespace

extern "C" const SERVICE_CFG_KEY *ServiceCfgKeyTableGet(void) { return kKeys; }
