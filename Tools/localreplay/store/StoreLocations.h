// s3:// locations on the command line: where the store is (--endpoint, else
// LOCALREPLAY_S3_ENDPOINT), how buckets are addressed (--virtual-host) and the credentials
// (--credentials FILE, else AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY / AWS_REGION). A replay or
// folder in the store is read through a read-only file manager (ObjectStore/S3FileManager.h)
// mounted at a local path, so the commands and the module read it as any file.
//
// Threads: main thread (the mounted file managers themselves serve every thread).
#pragma once

#include "ObjectStore/S3Client.h"

#include <string>

namespace LocalReplayTool
{
	struct FGlobalOptions;

	namespace StoreLocations
	{
		bool IsStoreUrl(const std::string& Argument);
		// Takes the store options of the command line; called once before a command runs.
		void Configure(const FGlobalOptions& Global);
		// The client's settings; false with OutError (and bOutUsage for a usage error) when the
		// endpoint or the credentials are missing.
		bool GetClientSettings(ObjectStore::FS3Options& OutOptions, ObjectStore::FS3Credentials& OutCredentials, std::string& OutError, bool& bOutUsage);
		// The local path at which Url reads. A replay (bReplay) gets the replay extension when its
		// key lacks it; a folder ends with a separator.
		bool MountPath(const std::string& Url, bool bReplay, std::string& OutPath, std::string& OutError, bool& bOutUsage);
		// What went wrong last talking to a mounted store; empty when nothing did.
		std::string LastStoreError();
	}
}
