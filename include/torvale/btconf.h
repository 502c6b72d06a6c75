/*
 * Torvale: the settings of the download daemon's BitTorrent engine.
 */
#ifndef TORVALE_BTCONF_H
#define TORVALE_BTCONF_H

#include "torvale/types.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The engine's settings; each switch is 1 (on) or 0 (off). */
typedef struct DownloadBtConf {
    int port;   /* the listening port, 6881 until set */
    int dht;    /* the distributed hash table */
    int lsd;    /* local peer discovery */
    int upnp;   /* port mapping by UPnP */
    int natpmp; /* port mapping by NAT-PMP */
    int utp;    /* uTP besides TCP (never for loopback peers) */
} DownloadBtConf;

/* Fills `conf` (the defaults, everything on, when none are stored). Returns 0, or -1
 * (null, failing statement). */
TORVALE_API int DownloadBtConfGet(DownloadBtConf *conf) TORVALE_NOEXCEPT;

/* Stores `conf`. Returns 0, or -1 (null, a port outside 1..65535, a switch other than 0
 * or 1, failing statement). */
TORVALE_API int DownloadBtConfSet(const DownloadBtConf *conf) TORVALE_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* TORVALE_BTCONF_H */
