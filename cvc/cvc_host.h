// Host metadata: the record sent with check-ins and collect responses.
#pragma once

#include "host_metadata.piqi.pb.h"

// The cached metadata, refreshed when due; null when not available.
const host_metadata::metadata *cvc_host_get_metadata();
// Stale flag set, or the cached record is more than 300 seconds old.
bool cvc_host_metadata_refresh_due();
// Marks the cached record stale: the next use gathers it again.
void cvc_host_metadata_mark_stale();
// Forgets the cached host type (detected again on the next gathering).
void cvc_host_forget_type();
