/*
 * By default Assign hands the copy to the source, whose own default AssignTo throws.
 */
#include <ratewell/rtl/ztPersistent.h>

void TztPersistent::Assign(const TztPersistent& ASource) {
    ASource.AssignTo(*this);
}

void TztPersistent::AssignTo(TztPersistent& ADestination) const {
    throw EztAssignError("Cannot assign a " + ClassName() + " to a " + ADestination.ClassName() +
                         ".");
}
