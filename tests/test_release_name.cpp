// Release names as people write them, grouped by how they say the episode; each row is
// what a person reads in the name: show | episode | resolution | source | revision.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "torvale/rss.h"

namespace {

// One expected reading per release name. The test compares whole lines, so a failing row shows
// every field the parser got at once.
struct Row {
    // Handed to the parser exactly as written. Rows use doubled separators, tabs, newlines and
    // non-ASCII bytes on purpose.
    const char *name;
    // Besides the five-field form, a row can expect "unread: " followed by the parser's reason, or
    // "<failed>" when the call itself returns nonzero.
    const char *reads; // "show|episode|resolution|source|revision", "-" for null
};

// Renders an optional member for the expected line. Resolution and source are compared in their
// canonical spelling (for example "WEB" and "WEBDL" both read "WEB-DL"), and a null member reads
// "-".
std::string field(const Json::Value &v) {
    return v.isNull() ? "-" : v.asString();
}

// The parse as one comparable line: episodes as "S01E02E03", a pack as "S01 pack", a
// date as itself, an absolute number as "#123".
std::string reads(const char *name) {
    // Starts null and is filled by the parser. A nonzero return means the call failed outright, as
    // with a null name. A name that could not be understood still returns 0, with "read" false.
    Json::Value v;
    if (DownloadRssReleaseNameParse(name, v) != 0)
        return "<failed>";
    // An unread name carries only its reason here; the other members are not looked at, so these
    // rows say nothing about them.
    if (!v["read"].asBool())
        return "unread: " + v["reason"].asString();
    std::string ep;
    // Holds one "S%02d" or "E%02d" piece at a time. %02d pads to two digits but prints wider
    // numbers in full: season 10, episode 100 renders "S10E100". snprintf truncates rather than
    // writing past the 32 bytes.
    char buf[32];
    // A date wins over an absolute number, and both win over season and episodes. If a reading
    // filled more than one of these, only the first non-null form would show in the line.
    if (!v["date"].isNull()) {
        ep = v["date"].asString();
    } else if (!v["absolute"].isNull()) {
        // Printed without padding: "Show Name - 007" reads "#7", so leading zeros in the name are
        // not kept in the number.
        ep = "#" + std::to_string(v["absolute"].asInt());
    } else {
        std::snprintf(buf, sizeof buf, "S%02d", v["season"].asInt());
        ep = buf;
        // Episodes print in stored order. Rows show that a range such as "E01-E04" is stored as
        // every episode in it, and that a repeated episode is stored once: "S01E02E02" reads
        // "S01E02".
        for (const Json::Value &e : v["episodes"]) {
            std::snprintf(buf, sizeof buf, "E%02d", e.asInt());
            ep += buf;
        }
        // A pack keeps its season but has an empty episodes array, so the loop adds nothing and
        // the line reads "S01 pack".
        if (v["pack"].asBool())
            ep += " pack";
    }
    // The show member is compared in the parser's normalised form: lowercase, with runs of
    // separators collapsed to single spaces.
    return v["show"].asString() + "|" + ep + "|" + field(v["resolution"]) + "|" +
           field(v["source"]) + "|" + std::to_string(v["revision"].asInt());
}

// EXPECT_EQ rather than ASSERT_EQ, so one wrong row does not hide the rest; the streamed name
// identifies which row failed.
void check(const std::vector<Row> &rows) {
    for (const Row &r : rows)
        EXPECT_EQ(reads(r.name), r.reads) << r.name;
}

// How the show is normalised: apostrophes are dropped, "&" reads "and", and an episode title after
// the episode token is not part of the show. "4K" reads 2160p, "Blu-Ray" and "BDRip" read BluRay,
// and REMUX outranks BluRay. A site prefix before the name stays in the show. Season and episode
// accept one or more digits, and S00 specials are read like any other season.
TEST(ReleaseName, SeasonAndEpisode) {
    // A source-less name with a resolution, such as "480p.x264", reads source null, so a codec
    // alone is never taken for a source.
    check({
        {"Show.Name.S01E02.720p.HDTV.x264-GRP", "show name|S01E02|720p|HDTV|0"},
        {"Show.Name.S01E02.1080p.WEB-DL.DD5.1.H.264-GRP", "show name|S01E02|1080p|WEB-DL|0"},
        {"Show.Name.s01e02.1080p.web.h264-grp", "show name|S01E02|1080p|WEB-DL|0"},
        {"Show Name S01E02 720p WEBRip x265", "show name|S01E02|720p|WEBRip|0"},
        {"Show_Name_S01E02_480p_HDTV", "show name|S01E02|480p|HDTV|0"},
        {"Show-Name-S01E02-576p-HDTV", "show name|S01E02|576p|HDTV|0"},
        {"The.Expanse.S06E01.2160p.AMZN.WEB-DL.DDP5.1.HDR.HEVC-NTb",
         "the expanse|S06E01|2160p|WEB-DL|0"},
        {"Better.Call.Saul.S06E13.1080p.BluRay.x264-ROVERS",
         "better call saul|S06E13|1080p|BluRay|0"},
        {"Better.Call.Saul.S06E13.1080p.BluRay.REMUX.AVC.DTS-HD.MA.5.1-EPSiLON",
         "better call saul|S06E13|1080p|REMUX|0"},
        {"Severance.S02E05.720p.ATVP.WEB-DL.DDP5.1.H.264-FLUX", "severance|S02E05|720p|WEB-DL|0"},
        {"Grey's.Anatomy.S19E05.720p.HDTV.x264-SYNCOPY", "greys anatomy|S19E05|720p|HDTV|0"},
        {"Greys.Anatomy.S19E05.1080p.WEB.h264-GGEZ", "greys anatomy|S19E05|1080p|WEB-DL|0"},
        {"Marvel's.Daredevil.S03E01.WEBRip.x264-ION10", "marvels daredevil|S03E01|-|WEBRip|0"},
        {"Bob's Burgers S14E03 1080p HULU WEB-DL DDP5 1 H 264-NTb",
         "bobs burgers|S14E03|1080p|WEB-DL|0"},
        {"Law.and.Order.SVU.S25E04.720p.HDTV.x264-SYNCOPY", "law and order svu|S25E04|720p|HDTV|0"},
        {"Law & Order SVU S25E04 1080p WEB h264-EDITH", "law and order svu|S25E04|1080p|WEB-DL|0"},
        {"The.Last.of.Us.S01E03.Long.Long.Time.2160p.HMAX.WEB-DL.DDP5.1.Atmos.DV.HEVC-CMRG",
         "the last of us|S01E03|2160p|WEB-DL|0"},
        {"House.of.the.Dragon.S02E08.1080p.WEBRip.x265-KONTRAST",
         "house of the dragon|S02E08|1080p|WEBRip|0"},
        {"Slow.Horses.S04E06.480p.x264-mSD", "slow horses|S04E06|480p|-|0"},
        {"Succession.S04E10.With.Open.Eyes.1080p.AMZN.WEB-DL.DDP5.1.H.264-NTb",
         "succession|S04E10|1080p|WEB-DL|0"},
        {"The.Bear.S03E01.HDTV.x264-LOL", "the bear|S03E01|-|HDTV|0"},
        {"Shogun.2024.S01E01.Anjin.1080p.DSNP.WEB-DL.DDP5.1.H.264-NTb",
         "shogun|S01E01|1080p|WEB-DL|0"},
        {"Fargo.S05E01.The.Tragedy.of.the.Commons.720p.AMZN.WEB-DL.DDP5.1.H.264-NTb",
         "fargo|S05E01|720p|WEB-DL|0"},
        {"Andor.S01E01.2160p.WEB.H265-GGWP", "andor|S01E01|2160p|WEB-DL|0"},
        {"Reacher.S02E03.1080p.Blu-Ray.x264", "reacher|S02E03|1080p|BluRay|0"},
        {"Reacher.S02E03.1080p.BDRip.x264", "reacher|S02E03|1080p|BluRay|0"},
        {"Ted.Lasso.S03E12.4K.WEB.x265", "ted lasso|S03E12|2160p|WEB-DL|0"},
        {"Blue.Bloods.S14E18.720p.WEB-Rip.x264", "blue bloods|S14E18|720p|WEBRip|0"},
        {"Yellowjackets.S03E01.1080p.WEBDL.x264", "yellowjackets|S03E01|1080p|WEB-DL|0"},
        {"www.Torrent.Site - Show.Name.S01E02.720p.HDTV",
         "www torrent site show name|S01E02|720p|HDTV|0"},
        {"Show.Name.S10E100.720p.HDTV", "show name|S10E100|720p|HDTV|0"},
        {"Show.Name.S2E5.720p.HDTV", "show name|S02E05|720p|HDTV|0"},
        {"Show.Name.S99E999.720p.HDTV", "show name|S99E999|720p|HDTV|0"},
        {"Show.Name.S00E00.Special.720p.HDTV", "show name|S00E00|720p|HDTV|0"},
        {"Show.Name.S00E03.Behind.the.Scenes.1080p.WEB-DL", "show name|S00E03|1080p|WEB-DL|0"},
        {"The.Real.Housewives.S15E02.720p.HDTV", "the real housewives|S15E02|720p|HDTV|0"},
        {"Real.Time.with.Bill.Maher.S22E10.720p.HDTV",
         "real time with bill maher|S22E10|720p|HDTV|0"},
        {"Proper.Manors.S01E01.720p.WEB-DL", "proper manors|S01E01|720p|WEB-DL|0"},
        {"Star.Trek.Strange.New.Worlds.S02E01.1080p.WEB.H264-CAKES",
         "star trek strange new worlds|S02E01|1080p|WEB-DL|0"},
        {"Mr.Robot.S04E13.1080p.AMZN.WEBRip.DDP5.1.x264-NTb", "mr robot|S04E13|1080p|WEBRip|0"},
    });
}

// In the "NxMM" form N is the season. A "v2" glued to the episode adds one revision, as a PROPER
// tag does.
TEST(ReleaseName, SeasonByX) {
    // Episodes past 99 print in full: "1x100" reads "S01E100".
    check({
        {"Show.Name.1x02.720p.HDTV.x264", "show name|S01E02|720p|HDTV|0"},
        {"Show Name 1x02 HDTV XviD-LOL", "show name|S01E02|-|HDTV|0"},
        {"Show_Name_10x05_1080p_WEB-DL", "show name|S10E05|1080p|WEB-DL|0"},
        {"Doctor.Who.12x03.480p.HDTV", "doctor who|S12E03|480p|HDTV|0"},
        {"Top.Gear.22x01.720p.HDTV", "top gear|S22E01|720p|HDTV|0"},
        {"Show.Name.2x10v2.720p.HDTV", "show name|S02E10|720p|HDTV|1"},
        {"Show.Name.3x01.PROPER.HDTV", "show name|S03E01|-|HDTV|1"},
        {"Show.Name.1x100.576p.HDTV", "show name|S01E100|576p|HDTV|0"},
        {"The.Simpsons.35x04.1080p.WEB", "the simpsons|S35E04|1080p|WEB-DL|0"},
        {"Taskmaster.16x01.720p.HDTV.x264-DARKFLiX", "taskmaster|S16E01|720p|HDTV|0"},
    });
}

// "E02-03" is a range even without a second E, and "E05-E05" collapses to one episode. A dash
// before "720p" is not a range. A second full "S03E10" token after the first is ignored rather
// than added.
TEST(ReleaseName, SeveralEpisodes) {
    check({
        {"Show.Name.S01E02E03.720p.HDTV", "show name|S01E02E03|720p|HDTV|0"},
        {"Show.Name.S01E02-E03.720p.HDTV", "show name|S01E02E03|720p|HDTV|0"},
        {"Show.Name.S01E02-03.720p.HDTV", "show name|S01E02E03|720p|HDTV|0"},
        {"Show.Name.S01E01-E04.1080p.WEB-DL", "show name|S01E01E02E03E04|1080p|WEB-DL|0"},
        {"Show.Name.S01E01E02E03.1080p.WEB-DL", "show name|S01E01E02E03|1080p|WEB-DL|0"},
        {"The.Office.US.S02E03-E04.PROPER.720p.WEBRip", "the office|S02E03E04|720p|WEBRip|1"},
        {"Friends.S06E24E25.1080p.BluRay.x265", "friends|S06E24E25|1080p|BluRay|0"},
        {"Show Name S03E09 S03E10 720p HDTV", "show name|S03E09|720p|HDTV|0"},
        {"Show.Name.S01E05-E05.720p.HDTV", "show name|S01E05|720p|HDTV|0"},
        {"Doctor.Who.2005.S04E12-E13.1080p.BluRay", "doctor who|S04E12E13|1080p|BluRay|0"},
        {"Show.Name.S01E02-720p.HDTV", "show name|S01E02|720p|HDTV|0"},
        {"Show.Name.S01E02E02.720p.HDTV", "show name|S01E02|720p|HDTV|0"},
    });
}

// The words Season, Episode and Ep are matched in any case. Dropping the episode word turns the
// same name into a pack, as the next test shows.
TEST(ReleaseName, SeasonAndEpisodeInWords) {
    // A PROPER between the episode and the resolution still counts as a revision and does not end
    // the reading of later tags.
    check({
        {"Show Name Season 1 Episode 2 720p HDTV", "show name|S01E02|720p|HDTV|0"},
        {"Show.Name.Season.1.Episode.2.576p", "show name|S01E02|576p|-|0"},
        {"Show Name - Season 3 Episode 10 - 1080p WEB-DL", "show name|S03E10|1080p|WEB-DL|0"},
        {"Show_Name_Season_12_Episode_100_HDTV", "show name|S12E100|-|HDTV|0"},
        {"Show Name Season 2 Ep 4 720p WEBRip", "show name|S02E04|720p|WEBRip|0"},
        {"The Crown Season 6 Episode 1 2160p WEB-DL", "the crown|S06E01|2160p|WEB-DL|0"},
        {"Show Name SEASON 1 EPISODE 2 PROPER 720p", "show name|S01E02|720p|-|1"},
        {"Show Name season 4 episode 7 1080p BluRay", "show name|S04E07|1080p|BluRay|0"},
    });
}

// A season with no episode is a pack whether or not COMPLETE follows. A parenthesised year after
// the season is skipped. Country tags and years before the season leave the show, as in single
// episodes. DVDRip is not a recognised source and reads "-".
TEST(ReleaseName, SeasonPacks) {
    // A REPACK on a pack counts toward revision just as on an episode.
    check({
        {"Show.Name.S01.720p.HDTV.x264", "show name|S01 pack|720p|HDTV|0"},
        {"Show.Name.S01.COMPLETE.1080p.WEB-DL", "show name|S01 pack|1080p|WEB-DL|0"},
        {"Show Name S02 COMPLETE 2160p WEB-DL", "show name|S02 pack|2160p|WEB-DL|0"},
        {"Show Name Season 1 1080p BluRay", "show name|S01 pack|1080p|BluRay|0"},
        {"Show.Name.Season.2.Complete.1080p.WEB", "show name|S02 pack|1080p|WEB-DL|0"},
        {"Show_Name_Season_3_720p_HDTV", "show name|S03 pack|720p|HDTV|0"},
        {"The.Wire.S05.1080p.BluRay.REMUX.AVC", "the wire|S05 pack|1080p|REMUX|0"},
        {"The.Wire.S05.REPACK.1080p.BluRay.x264", "the wire|S05 pack|1080p|BluRay|1"},
        {"Breaking.Bad.S05.720p.BluRay.x264-DEMAND", "breaking bad|S05 pack|720p|BluRay|0"},
        {"Show.Name.S10.480p.WEBRip", "show name|S10 pack|480p|WEBRip|0"},
        {"Show Name S01 (2019) 1080p WEB-DL", "show name|S01 pack|1080p|WEB-DL|0"},
        {"Show.Name.S1.720p.HDTV", "show name|S01 pack|720p|HDTV|0"},
        {"Doctor.Who.2005.S13.1080p.WEB-DL", "doctor who|S13 pack|1080p|WEB-DL|0"},
        {"The.Office.UK.S02.576p.DVDRip", "the office|S02 pack|576p|-|0"},
        {"Shameless.US.S11.COMPLETE.720p.WEB.x264", "shameless|S11 pack|720p|WEB-DL|0"},
    });
}

// Dates separated by dots, dashes or underscores all render year-month-day with dashes. Text after
// the date, such as a guest name, is neither show nor source. A February 29 in a leap year is
// accepted, while the next tests refuse it in a year without one.
TEST(ReleaseName, DailyShowsByDate) {
    // The date is found even when the show name itself ends in words that look like tags.
    check({
        {"The.Daily.Show.2026.12.08.720p.WEB.h264-EDITH",
         "the daily show|2026-12-08|720p|WEB-DL|0"},
        {"The Daily Show 2026-12-08 1080p WEB-DL", "the daily show|2026-12-08|1080p|WEB-DL|0"},
        {"Late.Night.2026.01.31.Guest.Name.720p.HDTV", "late night|2026-01-31|720p|HDTV|0"},
        {"Jimmy.Kimmel.Live.2024.02.29.720p.WEB", "jimmy kimmel live|2024-02-29|720p|WEB-DL|0"},
        {"The_Tonight_Show_2026_11_30_480p_HDTV", "the tonight show|2026-11-30|480p|HDTV|0"},
        {"Conan.2010.11.08.HDTV.XviD", "conan|2010-11-08|-|HDTV|0"},
        {"WWE.Raw.2026.12.07.1080p.WEB.h264", "wwe raw|2026-12-07|1080p|WEB-DL|0"},
        {"The.Daily.Show.2026.12.08.PROPER.720p.WEB", "the daily show|2026-12-08|720p|WEB-DL|1"},
        {"Last.Week.Tonight.with.John.Oliver.2026.03.01.1080p.WEB",
         "last week tonight with john oliver|2026-03-01|1080p|WEB-DL|0"},
        {"Real.Time.with.Bill.Maher.2026.06.12.720p.HDTV",
         "real time with bill maher|2026-06-12|720p|HDTV|0"},
        {"Show 2000.01.01 576p HDTV", "show|2000-01-01|576p|HDTV|0"},
        {"Show.1999.12.31.HDTV", "show|1999-12-31|-|HDTV|0"},
    });
}

// A leading bracketed group tag never joins the show. The number after " - " is absolute. A "vN"
// suffix gives revision N-1 ("03v3" reads 2), and a bracketed checksum is ignored. A source inside
// the resolution brackets is still read.
TEST(ReleaseName, AbsoluteNumbers) {
    // A show named only by digits, like "86", stays the show because the absolute number follows "
    // - ".
    check({
        {"[SubGroup] One Piece - 1071 [1080p].mkv", "one piece|#1071|1080p|-|0"},
        {"[SubGroup] One Piece - 1071v2 [1080p].mkv", "one piece|#1071|1080p|-|1"},
        {"[Grp] Naruto Shippuden - 500 [720p]", "naruto shippuden|#500|720p|-|0"},
        {"[Grp] Show Name - 12 [480p][ABCD1234].mkv", "show name|#12|480p|-|0"},
        {"[Grp] Show Name - 03v3 (1080p) [HEVC]", "show name|#3|1080p|-|2"},
        {"Show Name - 123 [1080p WEBRip]", "show name|#123|1080p|WEBRip|0"},
        {"[Grp] Detective Conan - 1100 [1080p] [WEB-DL]", "detective conan|#1100|1080p|WEB-DL|0"},
        {"[Grp] 86 - 23 [1080p]", "86|#23|1080p|-|0"},
        {"Show Name - 007 [720p]", "show name|#7|720p|-|0"},
        {"[Grp] Bleach - Thousand Year Blood War - 27 [1080p]",
         "bleach thousand year blood war|#27|1080p|-|0"},
    });
}

// A show name that is a number or contains one stays whole when the episode token follows it. A
// four-digit year or a US/UK tag after other words is dropped from the show, whether or not the
// year is in parentheses. Single-letter dotted acronyms stay as spaced letters.
TEST(ReleaseName, ShowsWhoseNamesEndInNumbersOrSuffixes) {
    // "24.1x02" shows a numeric show followed by the NxMM form is still split at the right place.
    check({
        {"24.S01E02.720p.HDTV", "24|S01E02|720p|HDTV|0"},
        {"24.1x02.HDTV", "24|S01E02|-|HDTV|0"},
        {"1883.S01E05.1080p.WEB-DL", "1883|S01E05|1080p|WEB-DL|0"},
        {"1923.S02E01.2160p.WEB-DL", "1923|S02E01|2160p|WEB-DL|0"},
        {"9-1-1.S07E05.720p.HDTV", "9 1 1|S07E05|720p|HDTV|0"},
        {"Catch-22.S01E01.1080p.WEB", "catch 22|S01E01|1080p|WEB-DL|0"},
        {"Room.104.S04E01.720p.HDTV", "room 104|S04E01|720p|HDTV|0"},
        {"Doctor.Who.2005.S10E01.1080p.BluRay", "doctor who|S10E01|1080p|BluRay|0"},
        {"Doctor.Who.(2005).S10E01.720p.HDTV", "doctor who|S10E01|720p|HDTV|0"},
        {"The.Office.US.S02E03.720p.HDTV", "the office|S02E03|720p|HDTV|0"},
        {"The.Office.UK.S01E01.576p.HDTV", "the office|S01E01|576p|HDTV|0"},
        {"Shameless.US.S11E12.1080p.WEB", "shameless|S11E12|1080p|WEB-DL|0"},
        {"Battlestar.Galactica.2003.S01E01.720p.BluRay",
         "battlestar galactica|S01E01|720p|BluRay|0"},
        {"House.of.Cards.US.2013.S01E01.1080p.WEBRip", "house of cards|S01E01|1080p|WEBRip|0"},
        {"Us.S01E01.720p.HDTV", "us|S01E01|720p|HDTV|0"},
        {"Numb3rs.S01E01.480p.HDTV", "numb3rs|S01E01|480p|HDTV|0"},
        {"Andor.2022.S01E01.720p.WEB-DL", "andor|S01E01|720p|WEB-DL|0"},
        {"Dark.Matter.2024.S01E03.1080p.ATVP.WEB-DL", "dark matter|S01E03|1080p|WEB-DL|0"},
        {"Agents.of.S.H.I.E.L.D.S07E13.720p.HDTV", "agents of s h i e l d|S07E13|720p|HDTV|0"},
        {"Station.19.S07E10.1080p.WEB", "station 19|S07E10|1080p|WEB-DL|0"},
    });
}

// PROPER, REPACK and REAL each add one wherever they stand and in any case, so three of them read
// 3. "vN" adds N-1 ("v9" reads 8) and "REPACK2" reads 2. INTERNAL and a group suffix add nothing.
TEST(ReleaseName, Revisions) {
    // A tag is counted once per occurrence; no row repeats the same tag twice.
    check({
        {"Show.Name.S01E02.PROPER.720p.HDTV", "show name|S01E02|720p|HDTV|1"},
        {"Show.Name.S01E02.REPACK.720p.HDTV", "show name|S01E02|720p|HDTV|1"},
        {"Show.Name.S01E02.REAL.720p.HDTV", "show name|S01E02|720p|HDTV|1"},
        {"Show.Name.S01E02.REAL.PROPER.720p.HDTV", "show name|S01E02|720p|HDTV|2"},
        {"Show.Name.S01E02.REPACK.PROPER.720p.HDTV", "show name|S01E02|720p|HDTV|2"},
        {"Show.Name.S01E02.REAL.REPACK.PROPER.720p.HDTV", "show name|S01E02|720p|HDTV|3"},
        {"Show.Name.S01E02.720p.HDTV.PROPER", "show name|S01E02|720p|HDTV|1"},
        {"Show.Name.S01E02.proper.720p.hdtv", "show name|S01E02|720p|HDTV|1"},
        {"Show.Name.S01E02v2.720p.HDTV", "show name|S01E02|720p|HDTV|1"},
        {"Show.Name.S01E02v3.720p.HDTV", "show name|S01E02|720p|HDTV|2"},
        {"Show.Name.S01E02.v2.720p.HDTV", "show name|S01E02|720p|HDTV|1"},
        {"Show.Name.S01E02.1080p.WEB-DL.REPACK2", "show name|S01E02|1080p|WEB-DL|2"},
        {"Show.Name.S01E02.720p.WEB-DL.v9", "show name|S01E02|720p|WEB-DL|8"},
        {"Show.Name.S01E02.720p.HDTV.INTERNAL", "show name|S01E02|720p|HDTV|0"},
        {"Show.Name.S01E02.720p.HDTV.Repack-GRP", "show name|S01E02|720p|HDTV|1"},
    });
}

// Two different resolutions, glued or separate, give null, while the same one twice is kept. 1080i
// is not recognised. REMUX beats BluRay in either order. With both HDTV and WEB-DL present, HDTV
// is kept. "HD.TV" split by a dot is not HDTV, and UHD reads 2160p.
TEST(ReleaseName, QualitiesThatClashOrAreMissing) {
    check({
        {"Show.Name.S01E02.720p1080p.HDTV", "show name|S01E02|-|HDTV|0"},
        {"Show.Name.S01E02.720p.1080p.HDTV", "show name|S01E02|-|HDTV|0"},
        {"Show.Name.S01E02.720p.720p.HDTV", "show name|S01E02|720p|HDTV|0"},
        {"Show.Name.S01E02", "show name|S01E02|-|-|0"},
        {"Show.Name.S01E02.1080i.HDTV", "show name|S01E02|-|HDTV|0"},
        {"Show.Name.S01E02.BluRay.REMUX", "show name|S01E02|-|REMUX|0"},
        {"Show.Name.S01E02.REMUX.BluRay", "show name|S01E02|-|REMUX|0"},
        {"Show.Name.S01E02.HDTV.WEB-DL", "show name|S01E02|-|HDTV|0"},
        {"Show.Name.S01E02.UHD.BluRay.x265", "show name|S01E02|2160p|BluRay|0"},
        {"Show.Name.S01E02.1080P.WEB-DL", "show name|S01E02|1080p|WEB-DL|0"},
        {"Show.Name.S01E02.HD.TV", "show name|S01E02|-|-|0"},
        {"Show.Name.S01E02.DVDRip.XviD", "show name|S01E02|-|-|0"},
    });
}

// The reason names which check stopped the reading. Dates are checked against the calendar: month
// 13, month 0, April 31 and a February 29 in a year without one are all refused, and the reason
// quotes the date as written. Seven-digit episodes and four-digit seasons are not taken as episode
// tokens at all, and a bare number with no " - " is not absolute.
TEST(ReleaseName, BadInputLeftUnreadWithAReason) {
    // The same reason covers an empty name and one made only of separators, so no show is reported
    // for them.
    check({
        {"Show.Name.720p.HDTV.x264", "unread: no season, episode or date"},
        {"Some.Movie.2024.1080p.BluRay.x264", "unread: no season, episode or date"},
        {"S01E02.720p.HDTV", "unread: no show name"},
        {"[Grp] S01E02 [720p]", "unread: no show name"},
        {"Show.2026.13.45.720p", "unread: not a date: 2026.13.45"},
        {"Show.2026.02.29.720p", "unread: not a date: 2026.02.29"},
        {"Show.2026-04-31.720p", "unread: not a date: 2026-04-31"},
        {"Show.2026.00.10.720p", "unread: not a date: 2026.00.10"},
        {"", "unread: no season, episode or date"},
        {"...---___   ", "unread: no season, episode or date"},
        {"\xEF\xBC\xB3\x30\x31\xEF\xBC\xA5\x30\x32", "unread: no season, episode or date"},
        {"Show.Name.S01E1234567.720p", "unread: no season, episode or date"},
        {"Show.Name.S1234E01.720p", "unread: no season, episode or date"},
        {"Show.Name.123", "unread: no season, episode or date"},
    });
}

// Any run of punctuation or whitespace becomes one space. ASCII letters are lowercased; other
// bytes, including a combining accent, are kept exactly. The typographic apostrophe is dropped
// like the ASCII one, and bracket characters are separators.
TEST(ReleaseName, SeparatorsAndLookAlikes) {
    // A "Sample" word after the episode token affects neither show nor source.
    check({
        {"Show..Name...S01E02..720p", "show name|S01E02|720p|-|0"},
        {"  Show   Name   S01E02  ", "show name|S01E02|-|-|0"},
        {"Show.-_ Name !S01E02@720p#HDTV", "show name|S01E02|720p|HDTV|0"},
        {"SHOW.NAME.S01E02.720P.HDTV", "show name|S01E02|720p|HDTV|0"},
        {"Show\tName\nS01E02", "show name|S01E02|-|-|0"},
        {"Show\xE2\x80\x99s.Name.S01E02.720p", "shows name|S01E02|720p|-|0"},
        // A fullwidth letter is no ASCII letter: the show stays apart from "show name".
        {"\xEF\xBC\xB3how.Name.S01E02.720p", "\xEF\xBC\xB3how name|S01E02|720p|-|0"},
        {"Cafe\xCC\x81.S01E02.720p", "cafe\xCC\x81|S01E02|720p|-|0"},
        {"Not.The.Office.S01E01.720p.HDTV", "not the office|S01E01|720p|HDTV|0"},
        {"The.Office.Retrospective.S01E01.720p.HDTV",
         "the office retrospective|S01E01|720p|HDTV|0"},
        {"Show.Name.S01E02.Sample.720p.HDTV", "show name|S01E02|720p|HDTV|0"},
        {"(Show) Name S01E02 [720p] {HDTV}", "show name|S01E02|720p|HDTV|0"},
    });
}

// The name bound is 1024 bytes. "longest" is 1014 'a' plus ".S01E02.7" (9 bytes), 1023 in all, so
// it is read, and the stray "7" is not a resolution.
TEST(ReleaseName, LongNamesAreRefusedAtTheirBound) {
    std::string longest(1024 - 10, 'a');
    EXPECT_EQ(reads((longest + ".S01E02.7").c_str()),
              std::string(1024 - 10, 'a') + "|S01E02|-|-|0");
    // 1<<20 = 1048576 dots, with the first six replaced so the text begins with S01E02. Prefixed
    // with "Show.", it is far past the bound, and the length check comes before any episode
    // search.
    std::string huge(1 << 20, '.');
    huge.replace(0, 6, "S01E02");
    EXPECT_EQ(reads(("Show." + huge).c_str()), "unread: name longer than 1024 bytes");
    // Thirty "E0d" tokens (E00 to E09, three times) after "S01", 98 bytes in all. This is well
    // under the length bound, yet the name reads as having no episode at all.
    std::string many = "Show.S01";
    for (int i = 0; i < 30; ++i)
        many += "E0" + std::to_string(i % 10);
    EXPECT_EQ(reads(many.c_str()), "unread: no season, episode or date");
    // Preset to a string so the test can see that a null name returns -1 and leaves the output
    // untouched, unlike an unread name, which returns 0 and fills it.
    Json::Value v("untouched");
    EXPECT_EQ(DownloadRssReleaseNameParse(nullptr, v), -1);
    EXPECT_EQ(v.asString(), "untouched");
}

// Every member exists even when it is null, so callers can test isNull without isMember.
TEST(ReleaseName, JsonHasEveryMemberNullWhereUnsaid) {
    Json::Value v;
    // A pack: season only, with no episode, date or absolute number.
    ASSERT_EQ(DownloadRssReleaseNameParse("Show.S01.1080p", v), 0);
    EXPECT_TRUE(v["pack"].asBool());
    EXPECT_TRUE(v["episodes"].isArray());
    EXPECT_EQ(v["episodes"].size(), 0u);
    // isMember is checked too, because on a non-const Json::Value operator[] would create a
    // missing key as null and the check would pass anyway.
    for (const char *k : {"date", "absolute", "source", "codec"})
        EXPECT_TRUE(v.isMember(k) && v[k].isNull()) << k;
    EXPECT_EQ(v["revision"].asInt(), 0);
    // The same value is reused. The second parse sets pack back to false, so members from the
    // earlier parse do not carry over. The year is stored as the string "2005" after leaving the
    // show name, and the codec keeps its dots, "H.264", even though dots separate words elsewhere.
    ASSERT_EQ(DownloadRssReleaseNameParse("Doctor.Who.2005.S01E02.720p.HDTV.H.264", v), 0);
    EXPECT_EQ(v["year"].asString(), "2005");
    EXPECT_EQ(v["codec"].asString(), "H.264");
    EXPECT_FALSE(v["pack"].asBool());
}

} // namespace
