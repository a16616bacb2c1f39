#include "UpdComStatus.h"
#include "UpdComUtils.h"

#include <apr_general.h>
#include <curl/curl.h>

namespace {

// Successful UpdComInit calls not yet matched by UpdComTerminate. Start-up and shutdown run
// on the main thread only.
int initCount = 0;

} // namespace

int UpdComInit() {
    if (initCount > 0) {
        ++initCount;
        return 0;
    }
    apr_status_t status = apr_initialize();
    if (status != APR_SUCCESS) {
        return status;
    }
    if (curl_global_init(CURL_GLOBAL_ALL) != CURLE_OK) {
        apr_terminate();
        return UPDCOM_ERR_INIT;
    }
    initCount = 1;
    return 0;
}

int UpdComTerminate() {
    if (initCount <= 0) {
        return 0;
    }
    --initCount;
    if (initCount == 0) {
        curl_global_cleanup();
        apr_terminate();
    }
    return 0;
}

bool UpdComIsInitialized() {
    return initCount > 0;
}

int UpdComSetDefaultUpdateData(UpdateData *data) {
    if (data == nullptr) {
        return UPDCOM_ERR_ARG;
    }
    *data = UpdateData{};
    return 0;
}
