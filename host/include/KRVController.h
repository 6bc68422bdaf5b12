// The controller: the host-side object that owns the observer of all host services.
#pragma once

#include <memory>
#include <mutex>

#include "KRVApi.h"

class HostObserver;

// Devices hold the controller through a std::weak_ptr (given to Init). Every host service a
// device calls is reported to the observer installed here; without one the calls go nowhere.
// A host program makes one controller for all its devices and keeps it alive while they run;
// a plug-in never makes one. Both operations may be called from any thread.
class KRV_API KRVController {
public:
    KRVController();
    explicit KRVController(std::shared_ptr<HostObserver> observer);
    virtual ~KRVController();

    KRVController(const KRVController&) = delete;
    KRVController& operator=(const KRVController&) = delete;

    void SetObserver(std::shared_ptr<HostObserver> observer);
    std::shared_ptr<HostObserver> Observer() const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<HostObserver> observer_;
};
