// localreplay: a host program for the LocalFileNetworkReplayStreaming module.

#include "cli/ToolCli.h"

int main(int ArgC, char** ArgV)
{
	return LocalReplayTool::RunTool(ArgC, ArgV);
}
