/*
 * Holds the one observer that device reports are delivered to, behind a mutex, so that it can be
 * replaced while devices on other threads fetch it.
 */
#include "KRVController.h"

#include <utility>

#include "HostObserver.h"
#include "KRVProvider.h"

KRVController::KRVController() = default;

KRVController::KRVController(std::shared_ptr<HostObserver> observer)
    : observer_(std::move(observer))
{
}

KRVController::~KRVController() = default;

void KRVController::SetObserver(std::shared_ptr<HostObserver> observer)
{
    std::lock_guard<std::mutex> lock(mutex_);
    observer_ = std::move(observer);
}

std::shared_ptr<HostObserver> KRVController::Observer() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The caller gets its own reference, so an observer replaced meanwhile lives until that call
    // is over.
    return observer_;
}

HostObserver::~HostObserver() = default;

Provider::~Provider() = default;

KRVSocketDeviceProvider::~KRVSocketDeviceProvider() = default;
