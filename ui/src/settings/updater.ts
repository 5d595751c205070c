// The shell's self-updater: check the published manifest, then download and install an offer
// with progress. The shell sends progress to the calling window only, tagged with the offer.
import { listenWithDisposer } from "../bridge";
import { restartApp } from "../window/api";
import { updaterApi, type DownloadEvent, type UpdateOffer } from "./api";

export type { DownloadEvent, UpdateOffer } from "./api";

export const updater = {
  check: updaterApi.check,
  async downloadAndInstall(offer: UpdateOffer, onEvent?: (e: DownloadEvent) => void): Promise<void> {
    const stop = listenWithDisposer(
      updaterApi.onProgress((p) => {
        if (p && p.rid === offer.rid) onEvent?.(p);
      }),
    );
    try {
      await updaterApi.downloadAndInstall(offer.rid);
    } finally {
      stop();
    }
  },
  restart: restartApp,
};

export type UpdateError = "noBuild" | "unreachable" | "refusedSignature" | "refusedIncomplete" | "packaged" | "notInstalled";

/** A package the program refused (its signature, or a cut download), or none. */
export function refusal(e: unknown): "refusedSignature" | "refusedIncomplete" | null {
  const text = String(e);
  if (text.startsWith("update refused: the signature does not verify")) return "refusedSignature";
  if (text.startsWith("update refused: the download was incomplete")) return "refusedIncomplete";
  return null;
}

/** A copy in a folder the user cannot write (a system package) is updated by the package
 * manager, and the back end says so. */
const packaged = (e: unknown): "packaged" | "notInstalled" | null => {
  const text = String(e);
  if (text.includes("package manager")) return "packaged";
  // A copy no per-user install laid (a build folder, an unpacked tarball) has nothing to switch.
  if (text.includes("not installed with install-user.sh")) return "notInstalled";
  return null;
};

/** The failure of a check as the About dialog names it (a version refused earlier in this run says why). */
export const checkError = (e: unknown): UpdateError =>
  refusal(e) ?? packaged(e) ?? (String(e).includes("platforms") ? "noBuild" : "unreachable");

/** The failure of an installation: the refusal, the package manager's, or the server out of reach. */
export const installError = (e: unknown): UpdateError => refusal(e) ?? packaged(e) ?? "unreachable";

export interface Release {
  version: string;
  date: string;
  notes: string;
}

/** The release history beside the manifest; anything unreadable reads as none. */
export async function fetchHistory(address: string | null | undefined): Promise<Release[]> {
  if (!address) return [];
  try {
    const res = await fetch(address, { cache: "no-store" });
    if (!res.ok) return [];
    const list = await res.json();
    if (!Array.isArray(list)) return [];
    return list
      .filter((r) => r && typeof r === "object")
      .map((r) => ({
        version: typeof r.version === "string" ? r.version : "",
        date: typeof r.date === "string" ? r.date : "",
        notes: typeof r.notes === "string" ? r.notes : "",
      }));
  } catch {
    return [];
  }
}
