// The built-in scenario: a busy OLTP server (SQL Server 2022 on Linux) that
// answers every statement the agent sends with plausible, moving data.
//
// It is written as code that builds the JSON document, so that lists shared
// by several statements are written once; the document then goes through the
// same parser as a scenario file, and --print-default-scenario shows it.
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "mssql-sim/scenario.h"

namespace zv::mssqlsim {
namespace {

using nlohmann::json;

// Builds the marker object that describes a value which starts at `start` and grows by `rate`. The
// `{"counter": {...}}` nesting is what tells it apart from a gauge or a plain number in a row.
json Counter(double start, double rate) {
  return json{{"counter", {{"start", start}, {"rate", rate}}}};
}
// Builds a `{"gauge": {...}}` marker bounded by `min` and `max` with the given period, which is 60
// when the caller omits it. Unlike `Counter` it holds no start value, so a gauge row gives a range
// rather than a running total.
json Gauge(double min, double max, double period = 60) {
  return json{{"gauge", {{"min", min}, {"max", max}, {"period", period}}}};
}

// Turns name/type pairs into the `[[name, type], ...]` array used as a statement's "columns",
// keeping their order, so the pairs must follow the SELECT list of that statement's text. An empty
// name stands for an unnamed result column, such as a `SUM(...)` with no alias.
json Columns(std::initializer_list<std::pair<const char*, const char*>> cols) {
  json a = json::array();
  for (auto [name, type] : cols) a.push_back(json::array({name, type}));
  return a;
}

// Rows for the "waits" statement, one per wait type.
json WaitStats() {
  struct W {
    const char* type;
    double tasks, tasks_rate, ms, ms_rate;
  };
  // Each entry gives a starting value and a growth rate for the task count and for the
  // milliseconds. For example, WRITELOG starts at 2.4e7 tasks growing by 820 and at 3.1e7 ms
  // growing by 1020. Rates near zero, such as THREADPOOL's 0.001, keep rare waits almost flat.
  static constexpr W kWaits[] = {
      {"PAGEIOLATCH_SH", 9.1e6, 310, 4.2e7, 1450},
      {"PAGEIOLATCH_EX", 1.2e6, 42, 6.1e6, 210},
      {"WRITELOG", 2.4e7, 820, 3.1e7, 1020},
      {"LCK_M_X", 4.1e4, 1.2, 9.8e6, 310},
      {"LCK_M_S", 2.2e4, 0.8, 3.3e6, 95},
      {"LCK_M_U", 8.7e3, 0.3, 1.1e6, 41},
      {"CXPACKET", 3.3e6, 95, 8.8e7, 2900},
      {"CXCONSUMER", 2.9e6, 88, 5.1e7, 1700},
      {"SOS_SCHEDULER_YIELD", 6.6e7, 2100, 1.9e7, 610},
      {"ASYNC_NETWORK_IO", 5.4e6, 170, 2.7e7, 860},
      {"PAGELATCH_EX", 7.7e6, 260, 2.1e6, 70},
      {"PAGELATCH_SH", 3.1e6, 110, 9.1e5, 30},
      {"LATCH_EX", 1.9e6, 61, 4.4e6, 140},
      {"RESOURCE_SEMAPHORE", 1.2e3, 0.02, 8.1e5, 12},
      {"THREADPOOL", 310, 0.001, 2.2e4, 0.1},
      {"IO_COMPLETION", 8.2e5, 21, 1.3e6, 40},
      {"WRITE_COMPLETION", 1.1e5, 3, 2.9e5, 9},
      {"BACKUPIO", 4.4e4, 0.5, 6.6e5, 7},
      {"PREEMPTIVE_OS_WRITEFILEGATHER", 90, 0.0005, 3.1e4, 0.2},
      {"SLEEP_TASK", 4.8e7, 1500, 9.9e8, 31000},
      {"LAZYWRITER_SLEEP", 2.5e5, 1, 2.6e8, 1000},
      {"CHECKPOINT_QUEUE", 4.1e3, 0.016, 2.5e8, 980},
      {"XE_TIMER_EVENT", 8.6e4, 0.2, 2.6e8, 1000},
      {"SOS_WORK_DISPATCHER", 7.1e5, 4, 5.4e8, 2000},
      {"MEMORY_ALLOCATION_EXT", 9.9e7, 3200, 4.1e5, 13},
      {"RESERVED_MEMORY_ALLOCATION_EXT", 1.3e7, 410, 8.8e4, 3},
      {"CMEMTHREAD", 2.2e5, 7, 1.9e5, 6},
      {"OLEDB", 6.4e5, 20, 3.3e5, 10},
  };
  json rows = json::array();
  for (const W& w : kWaits) {
    // Row order is wait type, tasks counter, ms counter, which matches wait_type,
    // waiting_tasks_count and wait_time_ms in the statement's SELECT.
    rows.push_back(json::array({w.type, Counter(w.tasks, w.tasks_rate), Counter(w.ms, w.ms_rate)}));
  }
  return rows;
}

// sys.dm_os_performance_counters as a server has it: object, counter and
// instance names (nchar(128): the simulator pads them), per-database rows
// with their "_Total", the four instances of every wait statistic.
json PerfCounters() {
  // The statement text from `PerfCountersText` keeps only cntr_type 65536, 65792, 272696320 and
  // 272696576. Rows typed `kRaw` or `kBulk` pass that filter; `kAverage` and `kBase` rows do not.
  constexpr int kRaw = 65792, kBulk = 272696576, kAverage = 1073874176, kBase = 1073939712;
  json rows = json::array();
  // Appends one row as [object, counter, instance, value, type]; the value may be a Counter, a
  // Gauge or a plain number and is moved into the row.
  auto add = [&](const char* object, const std::string& counter, const std::string& instance,
                 json value, int type) {
    rows.push_back(json::array({object, counter, instance, std::move(value), type}));
  };
  // Databases: one row per database and their total, for counters that
  // grow and levels that wander.
  struct Db {
    const char* name;
    double share;  // of the server's activity
  };
  // The eight shares sum to 1.00 (0.01+0.18+0+0.01+0.52+0.18+0.1+0), so the scaled per-database
  // counters add up to the unscaled "_Total" row. model and mssqlsystemresource, with share 0, get
  // counters that start at 0 and stay there.
  static constexpr Db kDbs[] = {
      {"master", 0.01}, {"tempdb", 0.18},    {"model", 0.0},     {"msdb", 0.01},
      {"Sales", 0.52},  {"Inventory", 0.18}, {"Reporting", 0.1}, {"mssqlsystemresource", 0.0}};
  struct Growing {
    const char* counter;
    double start, rate;
  };
  static constexpr Growing kGrowing[] = {{"Transactions/sec", 9.1e8, 2900},
                                         {"Write Transactions/sec", 3.3e8, 1040},
                                         {"Log Bytes Flushed/sec", 8.8e11, 2.7e6},
                                         {"Log Flushes/sec", 2.4e7, 820}};
  // For each growing counter this adds one row per database, scaled by its share, then the
  // "_Total" row. For example, Transactions/sec for Sales starts at 9.1e8 × 0.52 = 4.732e8 and
  // grows by 2900 × 0.52 = 1508.
  for (const Growing& g : kGrowing) {
    for (const Db& d : kDbs) {
      add("SQLServer:Databases", g.counter, d.name, Counter(g.start * d.share, g.rate * d.share),
          kBulk);
    }
    // The performance counters statement text filters out instance_name '_Total', so this row does
    // not enter its SUM.
    add("SQLServer:Databases", g.counter, "_Total", Counter(g.start, g.rate), kBulk);
  }
  struct Level {
    const char* counter;
    double min, max, period;
  };
  static constexpr Level kLevels[] = {{"Data File(s) Size (KB)", 412e6, 413e6, 3600},
                                      {"Log File(s) Size (KB)", 61e6, 62e6, 3600},
                                      {"Log File(s) Used Size (KB)", 8e6, 24e6, 600},
                                      {"Active Transactions", 3, 40, 20}};
  for (const Level& l : kLevels) {
    for (const Db& d : kDbs) {
      // A share of 0 would collapse the gauge to min = max = 0, and the statement text drops rows
      // whose cntr_value is 0. Using 0.001 keeps those two databases at small nonzero levels, e.g.
      // Active Transactions between 0.003 and 0.04.
      double share = d.share > 0 ? d.share : 0.001;
      add("SQLServer:Databases", l.counter, d.name, Gauge(l.min * share, l.max * share, l.period),
          kRaw);
    }
    add("SQLServer:Databases", l.counter, "_Total", Gauge(l.min, l.max, l.period), kRaw);
  }
  for (const Db& d : kDbs) {
    // Every database gets the same 5–60 range for Percent Log Used instead of a share-scaled one;
    // the total row gets its own narrower 20–40.
    add("SQLServer:Databases", "Percent Log Used", d.name, Gauge(5, 60, 600), kRaw);
  }
  add("SQLServer:Databases", "Percent Log Used", "_Total", Gauge(20, 40, 600), kRaw);

  // General Statistics counters are server-wide, so their instance name is the empty string.
  const char* gen = "SQLServer:General Statistics";
  add(gen, "User Connections", "", Gauge(180, 260, 120), kRaw);
  add(gen, "Logins/sec", "", Counter(4.4e6, 14), kBulk);
  add(gen, "Logouts/sec", "", Counter(4.4e6, 13.8), kBulk);
  add(gen, "Connection Reset/sec", "", Counter(9.9e7, 330), kBulk);
  add(gen, "Processes blocked", "", Gauge(0, 4, 30), kRaw);
  add(gen, "Active Temp Tables", "", Gauge(10, 80, 90), kRaw);

  const char* clerks = "SQLServer:Memory Broker Clerks";
  // Both clerks get the same three counters with identical ranges and rates.
  for (const char* clerk : {"Buffer Pool", "Column store object pool"}) {
    add(clerks, "Memory broker clerk size", clerk, Gauge(3.0e6, 3.2e6, 300), kRaw);
    add(clerks, "Periodic evictions (pages)", clerk, Gauge(0, 600, 60), kRaw);
    add(clerks, "Pressure evictions (pages/sec)", clerk, Counter(1.1e5, 0.2), kBulk);
  }

  // There is one memory node, with instance name "000".
  const char* node = "SQLServer:Memory Node";
  add(node, "Database Node Memory (KB)", "000", Gauge(40e6, 42e6, 600), kRaw);
  add(node, "Free Node Memory (KB)", "000", Gauge(0.5e6, 1.5e6, 120), kRaw);
  add(node, "Stolen Node Memory (KB)", "000", Gauge(6e6, 7e6, 300), kRaw);
  // This is a fixed number rather than a gauge. The same 58720256 appears as committed_target_kb
  // in the sys_info statement's row.
  add(node, "Target Node Memory (KB)", "000", json(58720256), kRaw);
  add(node, "Total Node Memory (KB)", "000", Gauge(57e6, 58.7e6, 600), kRaw);

  const char* tran = "SQLServer:Transactions";
  add(tran, "Free Space in tempdb (KB)", "", Gauge(30e6, 36e6, 300), kRaw);
  add(tran, "Longest Transaction Running Time", "", Gauge(0, 90, 45), kRaw);
  add(tran, "Transactions", "", Gauge(20, 90, 30), kRaw);
  add(tran, "Version Store Size (KB)", "", Gauge(1e5, 9e5, 600), kRaw);
  add(tran, "Version Generation rate (KB/s)", "", Counter(3.1e8, 950), kBulk);
  add(tran, "Snapshot Transactions", "", Gauge(0, 12, 60), kRaw);

  // Wait Statistics: each wait has four instances; only "Waits started per
  // second" counts waits.
  struct Wait {
    const char* counter;
    double started, started_rate, ms, ms_rate;
  };
  // Several entries repeat the matching wait in `WaitStats` exactly. For example, Log write waits
  // equals WRITELOG (2.4e7, 820, 3.1e7, 1020), Network IO waits equals ASYNC_NETWORK_IO, and
  // Memory grant queue waits equals RESOURCE_SEMAPHORE.
  static constexpr Wait kWaits[] = {{"Lock waits", 7.2e4, 2.2, 9.8e6, 310},
                                    {"Log write waits", 2.4e7, 820, 3.1e7, 1020},
                                    {"Network IO waits", 5.4e6, 170, 2.7e7, 860},
                                    {"Page IO latch waits", 1.0e7, 350, 4.8e7, 1660},
                                    {"Page latch waits", 1.1e7, 370, 3.0e6, 100},
                                    {"Memory grant queue waits", 1.2e3, 0.02, 8.1e5, 12},
                                    {"Wait for the worker", 310, 0.001, 2.2e4, 0.1}};
  const char* wait = "SQLServer:Wait Statistics";
  for (const Wait& w : kWaits) {
    // The average row and its base use `kAverage` and `kBase`, which the statement's cntr_type
    // filter excludes.
    add(wait, w.counter, "Average wait time (ms)", Gauge(1, 40, 60), kAverage);
    // The base row and the "Waits started per second" row take the same started and started_rate,
    // so both report the same number of waits.
    add(wait, w.counter, "Average wait time base", Counter(w.started, w.started_rate), kBase);
    add(wait, w.counter, "Cumulative wait time (ms) per second", Counter(w.ms, w.ms_rate), kBulk);
    add(wait, w.counter, "Waits in progress", Gauge(0, 6, 20), kRaw);
    add(wait, w.counter, "Waits started per second", Counter(w.started, w.started_rate), kBulk);
  }
  // An object the agent does not read.
  add("SQLServer:Locks", "Lock Waits/sec", "_Total", Counter(7.2e4, 2.2), kBulk);
  return rows;
}

// Rows for the "file_stats" statement, one per database name as `ISNULL(db_name(database_id),'')`
// would return it. The entry with an empty name stands for the '' that ISNULL puts in place of a
// null name.
json FileStats() {
  struct D {
    const char* name;
    double reads_rate, writes_rate;
  };
  static constexpr D kDbs[] = {{"master", 0.4, 0.2},  {"tempdb", 120, 310}, {"model", 0, 0},
                               {"msdb", 1.1, 0.9},    {"Sales", 410, 160},  {"Inventory", 95, 44},
                               {"Reporting", 230, 3}, {"", 0.2, 0.1}};
  json rows = json::array();
  for (const D& d : kDbs) {
    double r = d.reads_rate, w = d.writes_rate;
    // Starting totals are 2.9e5 times the per-database rate, so busier databases start
    // proportionally higher. For Sales: reads0 = 2.9e5 × 410 = 1.189e8 and writes0 = 2.9e5 × 160 =
    // 4.64e7.
    double reads0 = r > 0 ? 2.9e5 * r : 0, writes0 = w > 0 ? 2.9e5 * w : 0;
    // Each derived column uses the same factor for its start and its rate, so it stays in
    // proportion to its base. io_stall is the read stall (0.8 per read) plus the write stall (0.4
    // per write); for Sales it starts at 9.512e7 + 1.856e7 = 1.1368e8.
    rows.push_back(json::array({
        d.name, Counter(reads0 * 0.8 + writes0 * 0.4, r * 0.8 + w * 0.4),  // io_stall
        Counter(reads0, r),                                                // num_of_reads
        Counter(reads0 * 65536, r * 65536),                                // bytes read
        Counter(reads0 * 0.8, r * 0.8),                                    // read stall ms
        Counter(writes0, w),                                               // num_of_writes
        Counter(writes0 * 16384, w * 16384),                               // bytes written
        Counter(writes0 * 0.4, w * 0.4),                                   // write stall ms
    }));
  }
  return rows;
}

// Name/value rows for the two configuration statements, in the order the UNION in
// `kConfigurationsText` names its sources: sys.configurations, eight sys_info columns, then
// sqlserver_start_time_ms_ticks. When `scoped` is true, the database-scoped rows that
// `kScopedSuffix` unions on are appended at the end.
json Configurations(bool scoped) {
  static constexpr std::pair<const char*, int> kConfigs[] = {
      {"access check cache bucket count", 0},
      {"access check cache quota", 0},
      {"Ad Hoc Distributed Queries", 0},
      {"ADR cleaner retry timeout (min)", 15},
      {"affinity I/O mask", 0},
      {"affinity mask", 0},
      {"Agent XPs", 1},
      {"allow filesystem enumeration", 1},
      {"allow updates", 0},
      {"automatic soft-NUMA disabled", 0},
      {"backup checksum default", 0},
      {"backup compression default", 1},
      {"blocked process threshold (s)", 0},
      {"c2 audit mode", 0},
      {"clr enabled", 0},
      {"clr strict security", 1},
      {"contained database authentication", 0},
      {"cost threshold for parallelism", 50},
      {"cross db ownership chaining", 0},
      {"cursor threshold", -1},
      {"Database Mail XPs", 0},
      {"default full-text language", 1033},
      {"default language", 0},
      {"default trace enabled", 1},
      {"disallow results from triggers", 0},
      {"external scripts enabled", 0},
      {"filestream access level", 0},
      {"fill factor (%)", 0},
      {"index create memory (KB)", 0},
      {"lightweight pooling", 0},
      {"locks", 0},
      {"max degree of parallelism", 8},
      {"max server memory (MB)", 57344},
      {"max text repl size (B)", 65536},
      {"max worker threads", 0},
      {"media retention", 0},
      {"min memory per query (KB)", 1024},
      {"min server memory (MB)", 0},
      {"nested triggers", 1},
      {"network packet size (B)", 4096},
      {"Ole Automation Procedures", 0},
      {"open objects", 0},
      {"optimize for ad hoc workloads", 1},
      {"PH timeout (s)", 60},
      {"priority boost", 0},
      {"query governor cost limit", 0},
      {"query wait (s)", -1},
      {"recovery interval (min)", 0},
      {"remote access", 1},
      {"remote admin connections", 0},
      {"remote login timeout (s)", 10},
      {"remote proc trans", 0},
      {"remote query timeout (s)", 600},
      {"scan for startup procs", 0},
      {"server trigger recursion", 1},
      {"show advanced options", 1},
      {"two digit year cutoff", 2049},
      {"user connections", 0},
      {"user options", 0},
      {"xp_cmdshell", 0},
  };
  // These are the eight columns named in the first UNPIVOT of `kConfigurationsText`. Their values
  // 8, 576 and 8 for cpu_count, max_workers_count and scheduler_count agree with the sys_info
  // statement's row.
  static constexpr std::pair<const char*, int> kSysInfo[] = {
      {"affinity_type", 2},
      {"cpu_count", 8},
      {"max_workers_count", 576},
      {"os_error_mode", 5},
      {"os_priority_class", 32},
      {"scheduler_count", 8},
      {"stack_size_in_bytes", 2093056},
      {"virtual_machine_type", 1},
  };
  // Values are only 0 or 1, the results the suffix's IIF mapping gives for OFF and ON.
  static constexpr std::pair<const char*, int> kScoped[] = {
      {"MAXDOP", 0},
      {"LEGACY_CARDINALITY_ESTIMATION", 0},
      {"PARAMETER_SNIFFING", 1},
      {"QUERY_OPTIMIZER_HOTFIXES", 0},
      {"IDENTITY_CACHE", 1},
      {"BATCH_MODE_ON_ROWSTORE", 1},
      {"LAST_QUERY_PLAN_STATS", 0},
  };
  json rows = json::array();
  for (auto [n, v] : kConfigs) rows.push_back(json::array({n, v}));
  for (auto [n, v] : kSysInfo) rows.push_back(json::array({n, v}));
  // The start-time value is a `{"start_ticks": {}}` object instead of a number, the same marker
  // the sys_info row uses for sqlserver_start_time_ms_ticks.
  rows.push_back(
      json::array({"sqlserver_start_time_ms_ticks", json{{"start_ticks", json::object()}}}));
  if (scoped) {
    for (auto [n, v] : kScoped) rows.push_back(json::array({n, v}));
  }
  return rows;
}

// The workload: statements of an order-processing application.
const char* const kWorkload[] = {
    "(@P1 int)SELECT TOP (50) o.OrderID, o.OrderDate, o.Status FROM dbo.Orders AS o WHERE "
    "o.CustomerID = @P1 ORDER BY o.OrderDate DESC",
    "(@P1 int,@P2 nvarchar(40))UPDATE dbo.Carts SET Status = @P2, UpdatedAt = SYSUTCDATETIME() "
    "WHERE CartID = @P1",
    "/* app=checkout,route=/api/cart */ SELECT c.CartID, SUM(i.Quantity * i.UnitPrice) FROM "
    "dbo.Carts AS c JOIN dbo.CartItems AS i ON i.CartID = c.CartID WHERE c.CustomerID = 42 "
    "GROUP BY c.CartID",
    "INSERT INTO dbo.OrderEvents (OrderID, EventType, CreatedAt) VALUES (981273, 'shipped', "
    "SYSUTCDATETIME())",
    "(@P1 bigint)SELECT p.ProductID, p.Name, s.OnHand FROM dbo.Products AS p JOIN "
    "inventory.Stock AS s ON s.ProductID = p.ProductID WHERE p.ProductID = @P1",
    "/* app=reports,job=daily-revenue */ SELECT CAST(o.OrderDate AS date) AS d, SUM(o.Total) "
    "FROM dbo.Orders AS o WHERE o.OrderDate >= DATEADD(day, -30, GETDATE()) GROUP BY "
    "CAST(o.OrderDate AS date) ORDER BY d",
    "DELETE FROM dbo.Sessions WHERE ExpiresAt < SYSUTCDATETIME()",
    "EXEC dbo.usp_ReserveStock @ProductID = 1187, @Quantity = 2",
    "SELECT COUNT(*) FROM dbo.Customers WITH (NOLOCK) WHERE Email LIKE N'%@example.com'",
    "(@P1 nvarchar(200))SELECT CustomerID, Name FROM dbo.Customers WHERE Email = @P1",
    "MERGE inventory.Stock AS t USING (SELECT 1187 AS ProductID, -2 AS Delta) AS s ON "
    "t.ProductID = s.ProductID WHEN MATCHED THEN UPDATE SET t.OnHand = t.OnHand + s.Delta;",
    "/* app=admin */ SELECT name, state_desc FROM sys.databases",
};

// Plan-cache entries; each refers to a `kWorkload` statement by index. Reordering `kWorkload`
// changes which text each entry gets, and every index must stay below its 12 entries.
json PlanCache() {
  struct Q {
    int text;
    double per_second, worker_us, appears_after;
  };
  // Only entries 7, 9 and 11 have a nonzero appears_after (30, 120 and 600). Entry 4, at 120 per
  // second with worker_us 95, is the most frequent; entry 5, at 0.02 per second with 2.4e6, is the
  // rarest and most expensive.
  static constexpr Q kPlans[] = {
      {0, 85, 420, 0},    {1, 40, 260, 0},     {2, 22, 1800, 0},  {3, 31, 140, 0},
      {4, 120, 95, 0},    {5, 0.02, 2.4e6, 0}, {6, 0.5, 9000, 0}, {7, 12, 3100, 30},
      {8, 0.2, 41000, 0}, {9, 55, 180, 120},   {10, 6, 2600, 0},  {11, 0.05, 700, 600},
  };
  json a = json::array();
  for (const Q& q : kPlans) {
    // The entry stores the statement text itself, not its index, so the dumped document is
    // self-contained.
    a.push_back(json{{"text", kWorkload[q.text]},
                     {"executions_per_second", q.per_second},
                     {"worker_time_us", q.worker_us},
                     {"appears_after", q.appears_after}});
  }
  return a;
}

// Answers keyed by SERVERPROPERTY name. nullptr values become JSON null. ProductVersion repeats
// the server version set in `Build`, and ResourceLastUpdateDateTime is a `{"datetime": ...}`
// marker instead of a plain string.
json Properties() {
  return json{
      {"BuildClrVersion", "v4.0.30319"},
      {"Collation", "SQL_Latin1_General_CP1_CI_AS"},
      {"CollationID", 872468488},
      {"ComparisonStyle", 196609},
      {"ComputerNamePhysicalNetBIOS", "SIMSQL01"},
      {"Edition", "Developer Edition (64-bit)"},
      {"EditionID", -2117995310},
      {"EngineEdition", 3},
      {"HadrManagerStatus", nullptr},
      {"InstanceDefaultDataPath", "/var/opt/mssql/data/"},
      {"InstanceDefaultLogPath", "/var/opt/mssql/data/"},
      {"InstanceName", nullptr},
      {"IsAdvancedAnalyticsInstalled", 0},
      {"IsClustered", 0},
      {"IsFullTextInstalled", 1},
      {"IsHadrEnabled", 0},
      {"IsIntegratedSecurityOnly", 0},
      {"IsLocalDB", nullptr},
      {"IsPolyBaseInstalled", 0},
      {"IsSingleUser", 0},
      {"IsXTPSupported", 1},
      {"LCID", 1033},
      {"LicenseType", "DISABLED"},
      {"MachineName", "SIMSQL01"},
      {"NumLicenses", nullptr},
      {"ProcessID", 4242},
      {"ProductBuild", 4135},
      {"ProductBuildType", nullptr},
      {"ProductLevel", "RTM"},
      {"ProductMajorVersion", "16"},
      {"ProductMinorVersion", "0"},
      {"ProductUpdateLevel", "CU12"},
      {"ProductUpdateReference", "KB5033663"},
      {"ProductVersion", "16.0.4135.4"},
      {"ResourceLastUpdateDateTime", json{{"datetime", "2024-01-11 16:49:05.000"}}},
      {"ResourceVersion", "16.00.4135"},
      {"ServerName", "SIMSQL01"},
      {"SqlCharSet", 1},
      {"SqlCharSetName", "iso_1"},
      {"SqlSortOrder", 52},
      {"SqlSortOrderName", "nocase_iso"},
      {"FilestreamShareName", "MSSQLSERVER"},
      {"FilestreamConfiguredLevel", 0},
      {"FilestreamEffectiveLevel", 0},
  };
}

// Text of the performance counters query for one object-name prefix, which only fills the LIKE
// pattern. The SUBSTRING after ':' compares the object part whatever the prefix is. The WHERE
// clause keeps nonzero, non-_Total rows of the listed types, and for Wait Statistics only the
// "Waits started per second" instance.
std::string PerfCountersText(const char* prefix) {
  return std::string(
             "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type FROM "
             "sys.dm_os_performance_counters WHERE "
             "SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) IN ('Databases','General "
             "Statistics','Memory Broker Clerks','Memory Node','Transactions','Wait "
             "Statistics') AND object_name LIKE '") +
         prefix +
         "%' AND cntr_type IN (65536,65792,272696320,272696576) AND counter_name IS NOT NULL  "
         "AND cntr_value <> 0 AND instance_name <> '_Total' AND "
         "(SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) <> 'Wait Statistics' OR "
         "instance_name = 'Waits started per second') GROUP BY object_name, counter_name, "
         "cntr_type";
}

// A three-part UNION: sys.configurations, then eight sys_info columns unpivoted into name/value,
// then sqlserver_start_time_ms_ticks unpivoted on its own.
constexpr const char* kConfigurationsText =
    "SELECT name, value_in_use FROM sys.configurations UNION SELECT k, v FROM sys.dm_os_sys_info "
    "UNPIVOT (v FOR k IN (cpu_count, stack_size_in_bytes, os_error_mode, os_priority_class, "
    "max_workers_count, scheduler_count, affinity_type, virtual_machine_type)) u UNION SELECT k, "
    "v FROM sys.dm_os_sys_info UNPIVOT (v FOR k IN (sqlserver_start_time_ms_ticks)) v";
// Appended to `kConfigurationsText` for configurations_scoped. It maps OFF and ON to '0' and '1',
// casts to INT, and drops values where the cast yields NULL.
constexpr const char* kScopedSuffix =
    " UNION SELECT k, v FROM (SELECT * FROM (SELECT name AS k, TRY_CAST(IIF(value='OFF', '0', "
    "IIF(value='ON', '1', value)) AS INT) AS v FROM sys.database_scoped_configurations) AS u "
    "WHERE u.v IS NOT NULL) AS w";

// `with_database` adds two things: d.name as the last selected column, and the join to
// sys.databases after the CROSS APPLY. Those are the only places where the two variants differ.
std::string ProcesslistText(bool with_database) {
  std::string s =
      "SELECT GETDATE(), dmec.session_id, dmec.client_net_address, dmes.login_name, "
      "dmes.program_name, dmes.status, dmer.start_time, dmer.plan_handle, "
      "dmer.statement_start_offset, dmer.statement_end_offset"
      ", IIF(COALESCE(last_request_end_time,0) > last_request_start_time, last_request_end_time, "
      "last_request_start_time) AS status_start_time"
      ", SUBSTRING(dmest.text, (dmer.statement_start_offset/2)+1, ((CASE "
      "dmer.statement_end_offset WHEN -1 THEN DATALENGTH(dmest.text) ELSE "
      "dmer.statement_end_offset END - dmer.statement_start_offset)/2) + 1) AS query_text";
  // This must be appended before FROM, so that the column lands in the SELECT list right after
  // query_text.
  if (with_database) s += ", d.name";
  s += " FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests AS dmer ON "
       "dmer.session_id = dmec.session_id AND dmer.status NOT IN ('Background','Sleeping') JOIN "
       "sys.dm_exec_sessions AS dmes ON dmes.session_id = dmec.session_id CROSS APPLY "
       "sys.dm_exec_sql_text(dmer.sql_handle) AS dmest";
  if (with_database) s += " JOIN sys.databases AS d ON d.database_id = dmes.database_id";
  s += " WHERE dmec.session_id IS NOT NULL";
  return s;
}

// Builds the whole scenario document, which `DefaultScenario` dumps and hands to `ParseScenario`.
json Build() {
  json s;
  s["comment"] =
      "The built-in scenario of mssql-sim: a busy OLTP server. Any login is accepted; "
      "copy this document to start a scenario of your own (see README.md).";
  // The seven databases listed here leave out mssqlsystemresource, even though `PerfCounters`
  // gives it rows.
  s["server"] = {
      {"name", "SIMSQL01"},
      {"version", "16.0.4135.4"},
      {"databases", {"master", "tempdb", "model", "msdb", "Sales", "Inventory", "Reporting"}},
      {"host_uptime_at_start", 262434}};
  s["logins"] = json::array({json{{"user", "*"}, {"database", "master"}}});
  s["properties"] = Properties();
  s["plan_cache"] = PlanCache();
  s["performance_counters"] = PerfCounters();
  // The processlist texts start with every `kWorkload` statement, so the same twelve texts appear
  // in both the plan cache and the running requests; three extra texts follow.
  json texts = json::array();
  for (const char* t : kWorkload) texts.push_back(t);
  // What real processlists also show: parameterised statements, texts that
  // need escaping, characters beyond the BMP, and batches of statements.
  texts.push_back(
      "(@P1 int,@P2 nvarchar(40))SELECT OrderID, Note FROM dbo.Orders WHERE "
      "CustomerID = @P1 AND Note <> @P2");
  // Besides non-ASCII characters, the literal holds a double quote, a backslash and a tab, all of
  // which must be escaped in the JSON that `DefaultScenarioJson` dumps.
  texts.push_back("SELECT N'caf\u00e9 \U0001F600 \"quoted\" back\\slash\ttab' AS greeting");
  texts.push_back(
      "UPDATE dbo.Stock SET qty = qty - 1 WHERE sku = 'A-1'; SELECT qty FROM "
      "dbo.Stock WHERE sku = 'A-1'");
  // requests is 8, while each list has 4 or 5 entries. logins include a whitespace-only name,
  // addresses include a JSON null, and statuses mix running, runnable and suspended.
  s["processlist"] = {
      {"requests", 8},
      {"texts", texts},
      {"logins", {"app_web", "app_web", "app_batch", "report_user", "  "}},
      {"programs",
       {"checkout-svc", "inventory-worker", "Microsoft SQL Server Management Studio - Query",
        "reporting"}},
      {"addresses", {"10.20.0.11", "10.20.0.12", "10.20.1.40", nullptr}},
      {"databases", {"Sales", "Sales", "Inventory", "Reporting"}},
      {"statuses", {"running", "running", "running", "runnable", "suspended"}},
  };

  // Every statement has a name and either an exact text or, for server_properties, a pattern; it
  // then carries either fixed columns and rows or a generator name. Only server_properties,
  // scoped_configurations_exist and the two processlist entries lack requires_view_server_state.
  json st = json::array();
  st.push_back({{"name", "waits"},
                {"requires_view_server_state", true},
                {"text",
                 "SELECT wait_type, waiting_tasks_count, wait_time_ms FROM sys.dm_os_wait_stats "
                 "WHERE waiting_tasks_count > 0"},
                {"columns", Columns({{"wait_type", "nvarchar(60)"},
                                     {"waiting_tasks_count", "bigint"},
                                     {"wait_time_ms", "bigint"}})},
                {"rows", WaitStats()}});
  // The unnamed second column matches the unaliased `SUM(io_pending)`; both io_type rows are
  // gauges.
  st.push_back({{"name", "io_pending"},
                {"requires_view_server_state", true},
                {"text",
                 "SELECT io_type, SUM(io_pending) FROM sys.dm_io_pending_io_requests GROUP BY "
                 "io_type"},
                {"columns", Columns({{"io_type", "nvarchar(60)"}, {"", "int"}})},
                {"rows", json::array({json::array({"disk", Gauge(0, 7, 15)}),
                                      json::array({"network", Gauge(0, 3, 10)})})}});
  // When lo equals hi the row holds a plain number instead of a gauge. For example, GAM_PAGE (60,
  // 60) is fixed at 60, while DATA_PAGE moves between 5.1e6 and 5.4e6 with period 120.
  json pages = json::array();
  for (auto [type, lo, hi] : std::initializer_list<std::tuple<const char*, double, double>>{
           {"DATA_PAGE", 5.1e6, 5.4e6},
           {"INDEX_PAGE", 1.6e6, 1.8e6},
           {"TEXT_MIX_PAGE", 3.1e4, 3.4e4},
           {"TEXT_TREE_PAGE", 800, 950},
           {"IAM_PAGE", 2900, 3100},
           {"PFS_PAGE", 180, 190},
           {"GAM_PAGE", 60, 60},
           {"SGAM_PAGE", 60, 60},
           {"DIFF_MAP_PAGE", 60, 60},
           {"ML_MAP_PAGE", 60, 60},
           {"BOOT_PAGE", 7, 7},
           {"FILEHEADER_PAGE", 15, 15}}) {
    pages.push_back(json::array({type, lo == hi ? json(lo) : Gauge(lo, hi, 120)}));
  }
  st.push_back({{"name", "buffer_descriptors"},
                {"requires_view_server_state", true},
                {"text",
                 "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors WHERE "
                 "database_id<>32767 GROUP BY page_type"},
                {"columns", Columns({{"page_type", "nvarchar(60)"}, {"", "int"}})},
                {"rows", pages}});
  // Every column is unnamed because no SUM and no ISNULL has an alias. The rows from `FileStats`
  // follow the same eight-column order.
  st.push_back({{"name", "file_stats"},
                {"requires_view_server_state", true},
                {"text",
                 "SELECT ISNULL(db_name(database_id),''), SUM(io_stall), SUM(num_of_reads), "
                 "SUM(num_of_bytes_read), SUM(io_stall_read_ms), SUM(num_of_writes), "
                 "SUM(num_of_bytes_written), SUM(io_stall_write_ms) FROM "
                 "sys.dm_io_virtual_file_stats(NULL, NULL) GROUP BY database_id"},
                {"columns", Columns({{"", "nvarchar(128)"},
                                     {"", "bigint"},
                                     {"", "bigint"},
                                     {"", "bigint"},
                                     {"", "bigint"},
                                     {"", "bigint"},
                                     {"", "bigint"},
                                     {"", "bigint"}})},
                {"rows", FileStats()}});
  // One statement per object-name prefix, named "performance_counters SQLServer:" and
  // "performance_counters MSSQL$". Both name the same generator, pass their prefix as
  // object_prefix, and carry no fixed rows.
  for (const char* prefix : {"SQLServer:", "MSSQL$"}) {
    st.push_back({{"name", std::string("performance_counters ") + prefix},
                  {"text", PerfCountersText(prefix)},
                  {"generator", "performance_counters"},
                  {"object_prefix", prefix},
                  {"requires_view_server_state", true}});
  }
  // The single row mixes forms: a gauge for committed_kb, fixed numbers, counters for kernel and
  // user time, and `{"ms_ticks": {}}` and `{"start_ticks": {}}` markers for the two tick columns.
  st.push_back(
      {{"name", "sys_info"},
       {"requires_view_server_state", true},
       {"text",
        "SELECT committed_kb, committed_target_kb, max_workers_count, ms_ticks, "
        "process_kernel_time_ms, process_user_time_ms, scheduler_count, scheduler_total_count, "
        "sqlserver_start_time_ms_ticks FROM sys.dm_os_sys_info"},
       {"columns", Columns({{"committed_kb", "bigint"},
                            {"committed_target_kb", "bigint"},
                            {"max_workers_count", "int"},
                            {"ms_ticks", "bigint"},
                            {"process_kernel_time_ms", "bigint"},
                            {"process_user_time_ms", "bigint"},
                            {"scheduler_count", "int"},
                            {"scheduler_total_count", "int"},
                            {"sqlserver_start_time_ms_ticks", "bigint"}})},
       {"rows", json::array({json::array({Gauge(55e6, 58.5e6, 300), 58720256, 576,
                                          json{{"ms_ticks", json::object()}}, Counter(3.1e6, 420),
                                          Counter(4.4e7, 5400), 8, 19,
                                          json{{"start_ticks", json::object()}}})})}});
  // Matched by a pattern instead of exact text, so statements that select a quoted word AS
  // Property followed by a SERVERPROPERTY( call reach the server_properties generator.
  st.push_back({{"name", "server_properties"},
                {"pattern", R"((?i)SELECT\s+'\w+'\s+AS\s+Property,\s*SERVERPROPERTY\(.*)"},
                {"generator", "server_properties"}});
  // A fixed one-row answer of 1, reporting that sys.database_scoped_configurations exists;
  // configurations_scoped is the statement whose text reads that view.
  st.push_back({{"name", "scoped_configurations_exist"},
                {"text",
                 "SELECT 1 WHERE OBJECT_ID(N'[sys].[database_scoped_configurations]') IS NOT "
                 "NULL"},
                {"columns", Columns({{"", "int"}})},
                {"rows", json::array({json::array({1})})}});
  // This and configurations_scoped differ only by `kScopedSuffix` in the text and by the scoped
  // rows appended by `Configurations(true)`.
  st.push_back({{"name", "configurations"},
                {"requires_view_server_state", true},
                {"text", kConfigurationsText},
                {"columns", Columns({{"name", "nvarchar(128)"}, {"value_in_use", "sql_variant"}})},
                {"rows", Configurations(false)}});
  st.push_back({{"name", "configurations_scoped"},
                {"requires_view_server_state", true},
                {"text", std::string(kConfigurationsText) + kScopedSuffix},
                {"columns", Columns({{"name", "nvarchar(128)"}, {"value_in_use", "sql_variant"}})},
                {"rows", Configurations(true)}});
  // Answered by the plan_cache_max generator, not by fixed rows.
  st.push_back(
      {{"name", "query_stats_start"},
       {"requires_view_server_state", true},
       {"text", "SELECT ISNULL(MAX(last_execution_time),GETDATE()) FROM sys.dm_exec_query_stats"},
       {"generator", "plan_cache_max"}});
  // The text takes a parameter @p1, compared against last_execution_time, and excludes rows whose
  // query_hash is 0.
  st.push_back({{"name", "query_stats"},
                {"requires_view_server_state", true},
                {"text",
                 "SELECT sql_handle, statement_start_offset, statement_end_offset, query_hash, "
                 "creation_time, last_execution_time, execution_count, total_worker_time FROM "
                 "sys.dm_exec_query_stats WHERE last_execution_time > @p1 AND query_hash <> 0"},
                {"generator", "plan_cache"}});
  // Takes @p1 as the handle passed to sys.dm_exec_sql_text.
  st.push_back({{"name", "sql_text"},
                {"requires_view_server_state", true},
                {"text", "SELECT text FROM sys.dm_exec_sql_text(@p1) WHERE text IS NOT NULL"},
                {"generator", "sql_text"}});
  // Both processlist statements name the same generator. The second sets with_database to true,
  // marking the variant whose text selects d.name and joins sys.databases.
  st.push_back(
      {{"name", "processlist"}, {"text", ProcesslistText(false)}, {"generator", "processlist"}});
  st.push_back({{"name", "processlist_with_database"},
                {"text", ProcesslistText(true)},
                {"generator", "processlist"},
                {"with_database", true}});
  // The text passes three parameters, @p1 to @p3, to sys.dm_exec_text_query_plan and keeps only
  // rows with encrypted=0.
  st.push_back({{"name", "query_plan"},
                {"requires_view_server_state", true},
                {"text",
                 "SELECT query_plan FROM sys.dm_exec_text_query_plan(@p1,@p2,@p3) WHERE "
                 "encrypted=0"},
                {"generator", "query_plan"}});
  s["statements"] = st;
  // The built-in scenario defines no faults; an empty array keeps the key present in the dumped
  // document.
  s["faults"] = json::array();
  return s;
}

}  // namespace

// Rebuilds the document on each call and pretty-prints it with two-space indentation; this text is
// what `DefaultScenario` parses.
std::string DefaultScenarioJson() { return Build().dump(2); }

Scenario DefaultScenario() {
  // Parses the dumped text, so any change to `Build` must still satisfy `ParseScenario`, or the
  // program aborts at the next line.
  auto s = ParseScenario(DefaultScenarioJson());
  // The built-in document is part of the program: failing to parse it is a bug.
  if (!s) std::abort();
  // Moves the Scenario out of the result returned by `ParseScenario`.
  return std::move(*s);
}

}  // namespace zv::mssqlsim
