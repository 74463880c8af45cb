// What info, verify and list found, and how it is shown: each command fills a report, and a
// renderer turns it into text or into a JSON document, as record, play and watch do
// (RecordPlayReports.h). Both renderings read the one report.
//
// Threads: main thread.
#pragma once

#include "CoreMinimal.h"
#include "NetworkReplayStreaming.h"
#include "output/ToolOutput.h"
#include "replay/ReplayDecode.h"
#include "replay/ReplayInspector.h"

#include <cstdint>
#include <string>
#include <vector>

namespace LocalReplayTool
{
	// info of one file: what the module's reader read of it.
	// Whether the index is worth showing: read whole, or read past the magic (a damaged file shows
	// what could be read, then the problem).
	bool ShowsIndex(const FInspection& Inspection);
	// The file's document: ok, path, size, the index when shown, problems and warnings.
	FJson InspectionToJson(const FInspection& Inspection);
	// The head's fields and the tables of chunks, data chunks, checkpoints and events; with
	// bNotes the reader's findings after them.
	std::string InspectionToText(const FInspection& Inspection, bool bNotes);
	// What the replay's encryption protects it from, in words a user cannot misread.
	std::string ProtectionText(const FInspection& Inspection);

	// verify: every file inspected with its chunks read back, and its payloads decoded (Decoded
	// holds one entry per file; empty ones with --no-decode).
	struct FVerifyReport
	{
		bool bStrict = false;
		std::vector<FInspection> Files;
		std::vector<FDecodeReport> Decoded;

		int32_t CountBad() const;
	};
	FJson VerifyReportToJson(const FVerifyReport& Report);
	// bQuiet: only the damaged files, with their problems.
	std::string VerifyReportToText(const FVerifyReport& Report, bool bQuiet);

	// The failure a damaged file (or, with --strict, a file with findings) is reported as.
	FToolError DamageError(const FInspection& Inspection);

	// list: the folder's replays as the library lists them, after the filter, sort and limit,
	// and the replay files it left out because it cannot read them.
	struct FListEntry
	{
		FNetworkReplayStreamInfo Info;
		// Live while no recorder holds it; a checked copy is kept in an object store.
		bool bAbandoned = false;
		bool bArchived = false;
		// What it takes on the disk; -1 when it cannot be measured.
		int64_t FileSize = -1;
	};
	struct FUnreadableFile
	{
		// The file's name in the folder.
		std::string File;
		// A dry run of recover would keep something of it.
		bool bRecoverable = false;
	};
	struct FListReport
	{
		std::string DemoDir;
		uint32_t NetworkVersion = 0;
		uint32_t Changelist = 0;
		std::string Sort;
		bool bReverse = false;
		// 0: no limit.
		uint32_t Limit = 0;
		std::vector<FListEntry> Replays;
		std::vector<FUnreadableFile> Unreadable;
	};
	FJson ListReportToJson(const FListReport& Report);
	// The table (bQuiet: the names alone, one a line), or a line that the folder holds none.
	std::string ListReportToText(const FListReport& Report, bool bQuiet);
	// The warning for the files left out, with the advice what to run; empty when there are none.
	std::string UnreadableWarning(const FListReport& Report);
}
