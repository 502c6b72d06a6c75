// The BitTorrent engine's stored settings.
#include <string>

#include "db/access.h"
#include "platform/log.h"
#include "torvale/btconf.h"

namespace {

constexpr char kLogUnit[] = "btconf";

// The boolean columns are cast to int so that field_int reads 0 or 1.
constexpr char kGetConf[] = "SELECT port, dht::int AS dht, lsd::int AS lsd, upnp::int AS upnp, "
                            "natpmp::int AS natpmp, utp::int AS utp FROM download_bt_conf LIMIT 1";
constexpr char kSetConf[] =
    "INSERT INTO download_bt_conf (port, dht, lsd, upnp, natpmp, utp) VALUES (%d, %d::boolean, "
    "%d::boolean, %d::boolean, %d::boolean, %d::boolean) ON CONFLICT ((true)) DO UPDATE SET "
    "port=EXCLUDED.port, dht=EXCLUDED.dht, lsd=EXCLUDED.lsd, upnp=EXCLUDED.upnp, "
    "natpmp=EXCLUDED.natpmp, utp=EXCLUDED.utp";

// These values are reported when the table holds no row: port 6881 with every switch on.
constexpr DownloadBtConf kDefaults{6881, 1, 1, 1, 1, 1};

// Switches are stored as booleans, so only 0 and 1 are accepted.
bool is_switch(int v) {
    return v == 0 || v == 1;
}

} // namespace

extern "C" {

TORVALE_API int DownloadBtConfGet(DownloadBtConf *conf) noexcept {
    if (conf == nullptr) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        torvale::db::Result result = torvale::db::query(TV_SITE, torvale::db::kColon, kGetConf);
        // When the query fails, conf is left as it was.
        if (result == nullptr)
            return -1;
        *conf = kDefaults;
        unsigned row = 0;
        // With a row, every field is overwritten from it. Without one, the defaults stand and the
        // call still returns 0.
        if (torvale::db::first_row(result.get(), row)) {
            auto get = [&](const char *name) {
                return static_cast<int>(torvale::db::field_int(result.get(), row, name));
            };
            *conf = DownloadBtConf{get("port"), get("dht"),    get("lsd"),
                                   get("upnp"), get("natpmp"), get("utp")};
        }
        return 0;
    });
}

TORVALE_API int DownloadBtConfSet(const DownloadBtConf *conf) noexcept {
    // The port must be within 1..65535, and each switch must be 0 or 1.
    if (conf == nullptr || conf->port < 1 || conf->port > 65535 || !is_switch(conf->dht) ||
        !is_switch(conf->lsd) || !is_switch(conf->upnp) || !is_switch(conf->natpmp) ||
        !is_switch(conf->utp)) {
        TV_LOG("%s:%d Bad parameters");
        return -1;
    }
    return torvale::guarded(TV_SITE, -1, [&] {
        torvale::db::schema_ready();
        std::string sql = torvale::db::format(kSetConf, conf->port, conf->dht, conf->lsd,
                                              conf->upnp, conf->natpmp, conf->utp);
        // Any successful write gives 0, whatever its row count.
        return torvale::db::write(TV_SITE, torvale::db::kExecFailed, sql) == -1 ? -1 : 0;
    });
}

} // extern "C"
