#include "commands.h"

#include <json/json.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "instance_lock.h"

namespace telrec {

namespace {

std::string local_or_empty(const std::optional<time_point>& t)
{
    return t ? local_text(*t) : "";
}

}  // namespace

int list_calls(const COptions& o)
{
    const std::string path = o.data_dir + "/calls.db";
    if (access(path.c_str(), F_OK) != 0) {
        std::cerr << "telrec: no calls logged yet (" << path << ")\n";
        return 0;
    }
    CCallLog log;
    if (!log.open(path, true)) {
        std::cerr << "telrec: call log " << log.error() << "\n";
        return 1;
    }
    const std::optional<std::vector<CCallRow>> rows = log.list(o.filter);
    if (!rows) {
        std::cerr << "telrec: call log: " << log.error() << "\n";
        return 1;
    }
    if (o.json) {
        Json::Value all(Json::arrayValue);
        for (const CCallRow& r : *rows) {
            Json::Value v(Json::objectValue);
            v["id"] = Json::Int64(r.id);
            v["uuid"] = r.uuid;
            v["desk"] = r.desk;
            v["serial"] = r.serial;
            v["product"] = r.product;
            v["direction"] = r.direction;
            v["parallel"] = r.parallel;
            v["number"] = r.number;
            v["start"] = local_text(r.start);
            v["answer"] = local_or_empty(r.answer);
            v["end"] = local_or_empty(r.end);
            v["recording"] = r.recording;
            v["size"] = Json::Int64(r.size);
            v["length"] = r.length;
            v["status"] = r.status;
            v["source"] = r.source;
            all.append(v);
        }
        Json::StreamWriterBuilder w;
        w["indentation"] = "";
        std::cout << Json::writeString(w, all) << "\n";
        return 0;
    }
    std::printf("%-6s %-19s %-8s %-16s %8s  %-12s %s\n", "ID", "START", "DIR", "NUMBER", "SECONDS",
                "TELEPHONE", "STATUS");
    for (const CCallRow& r : *rows) {
        const double seconds =
            r.end ? std::chrono::duration<double>(*r.end - r.start).count() : 0.0;
        const std::string dir = r.direction + (r.parallel ? "/par" : "");
        std::printf("%-6lld %-19s %-8s %-16s %8.0f  %-12s %s\n", static_cast<long long>(r.id),
                    local_text(r.start).c_str(), dir.c_str(),
                    r.number.empty() ? "unknown" : r.number.c_str(), seconds, r.serial.c_str(),
                    r.status.c_str());
    }
    return 0;
}

int show_status(const COptions& o)
{
    const int pid = CInstanceLock::holder(o.data_dir + "/telrec.lock");
    if (pid == 0) {
        std::cout << "telrec is not running\n";
        return 3;
    }
    std::cout << "telrec is running (pid " << pid << ")\n";
    std::ifstream in(o.data_dir + "/status.json");
    Json::Value v;
    if (!in || !Json::Reader().parse(in, v))
        return 0;
    for (const Json::Value& t : v["telephones"]) {
        std::cout << "telephone " << t["serial"].asString() << " (" << t["product"].asString()
                  << "): "
                  << (t["card"].isString() ? "card " + t["card"].asString()
                                           : std::string("no card"));
        if (t["call"].isObject()) {
            const Json::Value& c = t["call"];
            std::cout << "; call " << c["direction"].asString() << " "
                      << (c["number"].asString().empty() ? "unknown" : c["number"].asString())
                      << " since " << c["since"].asString()
                      << (c["recording"].isString() ? ", recording" : ", not recorded");
        }
        std::cout << "\n";
    }
    return 0;
}

}  // namespace telrec
