// ztPersistent: the base of objects whose values can be copied from another object of a kind
// they know (settings objects, header objects, components).
#pragma once

#include <ratewell/rtl/ztException.h>
#include <ratewell/rtl/ztObject.h>

/// Raised when an object is asked to copy from a kind of object it does not know.
class EztAssignError : public EztException {
public:
    using EztException::EztException;
};

class TztPersistent : public TztObject {
public:
    /// Copies the values of ASource. A class that knows ASource's kind overrides this and
    /// handles it; anything else goes to ASource.AssignTo, and from there to the error.
    virtual void Assign(const TztPersistent& ASource);

protected:
    /// Lets the source copy itself into ADestination; the default raises EztAssignError
    /// "Cannot assign a TztSource to a TztDestination.".
    virtual void AssignTo(TztPersistent& ADestination) const;
};
