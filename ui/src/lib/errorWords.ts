// The page's words for the back end's error texts. The back end keeps its own texts (callers and
// tests rely on them); the page shows each in its language through this table. A row is a
// pattern over the whole text, the key of its words, and the names of its captures in order;
// a capture named "reason…" is itself a back-end text and is put into words the same way. A
// library's or the system's detail is not captured: the back end's log keeps the whole text.
// New back-end texts get a row here (errorWords.test.ts lists every text the sources hold).
import type { TextKey } from "../i18n";

export type ErrorWord = readonly [pattern: RegExp, key: TextKey, names: readonly string[]];

const w = (pattern: RegExp, key: TextKey, ...names: string[]): ErrorWord => [pattern, key, names];

export const ERROR_WORDS: readonly ErrorWord[] = [
  // The conversation's own.
  w(/^transcript not written: it holds \d+ entries, not \d+$/, "errors.transcriptChanged"),
  w(/^(?:transcript not written: )?the text of turn \S* is no longer held$/, "errors.transcriptChanged"),
  w(/^(?:transcript not read|turn journal unreadable: .*)$/s, "errors.badData"),
  w(/^session introuvable$/, "errors.sessionMissing"),
  w(/^suppression impossible : (.*)$/s, "errors.cannotDelete", "detail"),
  w(/^aucune session ouverte pour cette conversation$/, "errors.noSession"),
  w(/^aucune demande de permission en attente : (\d+)$/, "errors.noPermission", "id"),

  // A job that could not finish ("lecture du journal interrompue : …", "thumbnail interrupted: …").
  w(/^[^:\n]*(?:interrompue?|interrupted) ?: .*$/s, "errors.interrupted"),
  w(/^task (?:cancelled: .*|panicked with message ".*")$/s, "errors.interrupted"),

  // The keyring and the project's keys.
  w(/^the system keyring is locked(?:: unlock it, then try again)?$/, "common.keyringLocked"),
  w(
    /^(?:coffre indisponible : |cannot write to the vault: )?the system keyring did not answer within (\d+) s$/,
    "errors.vaultTimeout",
    "seconds",
  ),
  w(/^(?:coffre indisponible : |cannot write to the vault: )?no session bus\b.*$/s, "errors.vaultNoBus"),
  w(/^coffre indisponible : .*$/s, "errors.vaultUnavailable"),
  w(/^the session bus connection is closed$/, "errors.vaultUnavailable"),
  w(/^cannot write to the vault: .*$/s, "errors.vaultWrite"),
  w(/^clé absente du coffre$/, "errors.vaultNoKey"),
  w(/^no “(.+)” key for this project$/s, "errors.noProjectKey", "name"),
  w(/^the (?:stored )?value is not UTF-8(?: text)?$/, "errors.keyNotText"),
  w(/^(?:empty key|clé vide)$/, "errors.emptyKey"),

  // Outside services: dictation, the hosting provider.
  w(/^Voice needs a DeepInfra API key for this project\..*$/s, "errors.voiceNoKey"),
  // The speech service's refusals by their status; its own body is in the program's log.
  w(/^DeepInfra answered 401\b.*$/s, "errors.speechKeyRefused"),
  w(/^DeepInfra answered 403\b.*$/s, "errors.speechForbidden"),
  w(/^DeepInfra answered 429\b.*$/s, "errors.speechBusy"),
  w(/^DeepInfra answered (5\d\d)\b.*$/s, "errors.speechFailed", "status"),
  w(/^DeepInfra answered (\d+)\b.*$/s, "errors.speechAnswered", "status"),
  w(/^enregistrement vide$/, "errors.emptyRecording"),
  w(/^nothing could be made out in this recording$/, "errors.nothingHeard"),
  w(/^(?:unreadable answer: |réponse illisible : ).*$/s, "errors.serviceUnreadable"),
  w(/^appel impossible : .*timed out.*$/is, "errors.serviceTimedOut"),
  w(/^appel impossible : .*$/s, "errors.serviceUnreachable"),
  // The provider's own message is its words, shown as it gave them.
  w(/^Vercel a répondu (\d+) : (.+)$/s, "errors.vercelSaid", "status", "message"),
  w(/^Vercel a répondu (\d+)$/, "errors.vercelStatus", "status"),
  w(/^(clé « .+?) ; (clé « .*)$/s, "errors.deployKeys", "reason", "reason2"),
  w(/^clé « (.+?) » : (.*)$/s, "errors.deployKey", "label", "reason"),
  w(/^aucune clé — ajoute-en une dans le panneau$/, "errors.deployNoKey"),
  w(/^fournisseur inconnu : (.*)$/s, "errors.unknownProvider", "name"),
  w(/^cible inconnue$/, "errors.unknownTarget"),
  w(/^clé refusée par Vercel$/, "errors.keyRefused"),
  w(/^cette clé ne voit aucun projet$/, "errors.keySeesNothing"),
  w(/^réponse sans (?:liste de déploiements|événements)$/, "errors.serviceUnreadable"),
  w(/^journal vide — le build n'a peut-être rien écrit$/, "errors.emptyBuildLog"),

  // Files and documents of the project.
  w(/^fichier introuvable : (.+)$/s, "errors.fileMissing", "path"),
  w(/^(?:fichier hors du projet|file outside the project|folder outside the project|path refused)$/, "errors.outsideProject"),
  w(/^(.+) mène hors du projet$/s, "errors.linkOutside", "path"),
  w(/^folder not found: (.+)$/s, "errors.folderMissingAt", "path"),
  w(/^the project's folder is gone: (.+)$/s, "errors.projectGone", "path"),
  w(/^(?:chemin vide|folder not found)$/, "errors.folderMissing"),
  w(/^c'est un dossier$/, "errors.isFolder"),
  w(/^(?:ce n'est pas un fichier ordinaire|not a regular file)$/, "errors.notRegularFile"),
  w(/^fichier trop gros pour être affiché : (\d+) Ko$/, "errors.fileTooBig", "size"),
  w(/^fichier binaire$/, "errors.binaryFile"),
  w(/^(?:lecture impossible|lecture des notes impossible) : .*$/s, "errors.cannotRead"),
  w(
    /^cannot write: (.+?) cannot be read, and no copy of it could be kept \(.*\): move (.+) aside or mend it, then try again$/s,
    "errors.storeLost",
    "file",
    "path",
  ),
  w(/^cannot read(?: the program file)?: .*$/s, "errors.cannotRead"),
  w(/^(?:cannot write|cannot write the notes|cannot write beside the program|cannot serialise): .*$/s, "errors.cannotWrite"),
  w(/^cannot (?:create|copy|remove|open|decompress)\b.*$/s, "errors.cannotWrite"),
  w(/^cannot (?:create the config folder|create the log folder|open the log file) .*$/s, "errors.cannotWrite"),
  w(/^(?:config folder not found|local data folder not found)$/, "errors.noConfigFolder"),
  w(/^domains\.json illisible : .*$/s, "errors.domainsUnreadable"),
  w(/^services\.json is unreadable: .*$/s, "errors.servicesUnreadable"),
  w(/^name refused: (.*)$/s, "errors.nameRefused", "name"),
  w(/^(?:projet inconnu|unknown project) : ?(.*)$/s, "errors.unknownProject"),
  w(/^unknown project: .*$/s, "errors.unknownProject"),
  w(/^projet étranger à cette fenêtre : .*$/s, "errors.unknownProject"),

  // Pictures: attachments, avatars, icons, captures.
  w(/^(?:Format error decoding \w+: .*|unreadable image: .*|unsupported image format|not an image|empty attachment)$/s, "errors.badImage"),
  w(/^(?:image too large: .*|out of memory)$/s, "errors.imageTooLarge"),
  w(
    /^(?:capture impossible : .*|cannot encode: .*|capture vide|capture introuvable|rectangle vide|no screen contains this point|unreadable screens: .*)$/s,
    "errors.captureFailed",
  ),

  // Tasks and the board.
  w(/^a running sub-task cannot be deleted: (.*) \(([^()]*)\)$/s, "errors.runningSubTask", "title", "id"),
  w(/^a running task cannot be deleted$/, "errors.runningTask"),
  w(/^(?:empty task|task with no title)$/, "errors.emptyTask"),
  w(/^task already exists: (.*)$/s, "errors.taskExists", "id"),
  w(/^(?:invalid task id|unreadable task): (.*)$/s, "errors.badTask"),
  w(/^no capture to resolve$/, "errors.captureFailed"),
  w(/^unreadable breakdown \(.*$/s, "errors.agentUnusable"),
  w(/^état inconnu : « (.*) »\..*$/s, "errors.unknownState", "state"),

  // Git.
  w(/^git introuvable : .*$/s, "errors.noGit"),
  w(/^(\S+(?: \S+)?) gave no answer within (\d+) s and was stopped$/, "errors.gitTimedOut", "what", "seconds"),
  w(/^\S+(?: \S+)? was stopped$/, "errors.gitStopped"),
  w(/^\S+ cancelled before it started: nothing changed in the repository$/, "errors.gitNotStarted"),
  // A stopped change says what it left; its notes (a moved branch, a lock left behind) follow.
  w(/^Commit cancelled: nothing was committed; the chosen files stay staged\.(?: (.*))?$/s, "errors.commitCancelled", "note"),
  w(/^Commit cancelled late: git may have recorded it\.(?: (.*))?$/s, "errors.commitCancelledLate", "note"),
  w(
    /^Push cancelled: nothing changed in this repository; the remote may or may not have received the commits \(a fetch shows where it stands\)\.(?: (.*))?$/s,
    "errors.pushCancelled",
    "note",
  ),
  w(/^Pull cancelled: the branch did not move\.(?: (.*))?$/s, "errors.pullCancelled", "note"),
  w(
    /^Pull cancelled while the files were being updated\.(?: (.*))? git status shows what is left\.(?: (.*))?$/s,
    "errors.pullCancelledMidway",
    "note",
    "note2",
  ),
  w(/^The branch had already moved to (\w+)\.(?: (.*))?$/s, "errors.branchMoved", "hash", "note"),
  w(/^git left (.+) behind: remove it once no other git runs there\.$/s, "errors.lockLeft", "path"),
  w(/^nothing to commit$/, "errors.nothingToCommit"),
  // git's own refusals a person can act on; the rest of what git says stays its own words.
  w(/^(?:.*\n)?(?:nothing (?:to commit|added to commit)|no changes added to commit)\b.*$/s, "errors.gitNothingToCommit"),
  w(/^(?:.*\n)?fatal: could not read (?:Username|Password) for '([^'\n]*)'.*$/s, "errors.gitNeedsLogin", "remote"),
  w(/^(?:.*\n)?fatal: Authentication failed for '([^'\n]*)'.*$/s, "errors.gitLoginRefused", "remote"),
  w(/^(?:.*\n)?[^\n]*Permission denied \(publickey[^)\n]*\)\..*$/s, "errors.gitKeyRefused"),
  w(/^fatal: pathspec '(.*)' did not match any files$/s, "errors.pathGone", "path"),
  w(/^repo refused: (.*)$/s, "errors.repoRefused", "name"),
  w(/^(?:`chantiers` is not a list|a chantier is not an object|no object|not an object)$/, "errors.agentUnusable"),

  // Services and runs.
  w(/^(?:cannot launch|lancement refusé) ?: .*$/s, "errors.cannotLaunch"),
  w(/^commande vide$/, "errors.emptyCommand"),
  w(/^(?:unusable answer from the agent|proposition illisible)\b.*$/s, "errors.agentUnusable"),

  // The agent.
  w(/^could not start the agent: .*$/s, "errors.agentStart"),
  w(/^Claude Code is not installed on this machine\. Install it from (\S+), then restart pellow-marsk\.$/, "errors.agentMissing", "url"),
  w(
    /^Node is not installed on this machine\. The ACP adapter runs on it\. Install it from (\S+), then restart pellow-marsk\.$/,
    "errors.nodeMissing",
    "url",
  ),
  w(/^(?:The ACP adapter is missing from this installation\. .*|ACP adapter not found)$/s, "errors.adapterMissing"),
  w(
    /^(?:the agent did not answer|no answer from the agent for `.*`|no answer for `.*`|pas de sessionId|titre inexploitable)$/s,
    "errors.agentNoAnswer",
  ),
  w(/^the conversation being forked has no (?:agent open|session yet)$/, "errors.forkNotReady"),
  w(/^transcript not written: (\d+) entries would replace (\d+)$/, "errors.transcriptShorter", "entries", "stored"),
  w(
    /^(?:one-shot agent query unavailable: .*|fonction indisponible dans cette version du programme|MCP server unavailable: .*|agent state not set up)$/s,
    "errors.unavailable",
  ),
  w(/^unknown conversation: .*$/s, "errors.unknownConversation"),
  w(/^le programme n'est pas prêt$/, "errors.notReady"),

  // Previews and windows.
  w(/^(?:address refused|adresse illisible) ?: .*$/s, "errors.badAddress"),
  w(
    /^(?:empty host|invalid IPv6 address|invalid character|invalid domain character|invalid port number|relative URL without a base)$/,
    "errors.badAddress",
  ),
  w(/^(?:aucun onglet|onglet disparu|onglet inconnu|no preview named .*|no tab .*|action inconnue : .*)$/s, "errors.noTab"),
  w(/^no download under way: .*$/s, "preview.downloadOver"),
  w(/^(?:no browser available|no file manager available)$/, "errors.noDesktopApp"),
  w(/^cannot open the display .*$/s, "errors.noDisplay"),

  // The updater (the refusals have their own texts in About).
  w(/^update refused: the signature does not verify: .*$/s, "about.refusedSignature"),
  w(/^update refused: the download was incomplete$/, "about.refusedIncomplete"),
  w(
    /^update refused: (?:version .* is not newer than this one \(.*\)|the package holds version .*, not the offered .*|the package's folders are links|the package holds no program to install)$/s,
    "about.refusedPackage",
  ),
  w(/^pellow-marsk is installed in a folder this user cannot write: .*$/s, "about.packaged"),
  w(/^pellow-marsk was installed by the system's package manager, which updates it$/, "about.packaged"),
  w(/^this copy of pellow-marsk was not installed with install-user\.sh: .*$/s, "about.notInstalled"),
  w(/^no package for .* in the manifest's platforms$/s, "about.noBuild"),
  w(/^(?:update server (?:unreachable: .*|answered .*)|download failed: .*)$/s, "about.unreachable"),
  w(
    /^(?:unreadable update manifest: .*|the update manifest (?:is not an object|has no version|has no platforms)|the manifest's platforms entry for .* has no url or signature)$/s,
    "errors.badUpdate",
  ),
  w(
    /^the (?:package signature (?:is not base64|is incomplete|is malformed|has no trusted comment|does not match)|package was signed with another key|trusted comment does not match its signature)$/,
    "errors.badUpdate",
  ),
  w(
    /^(?:unknown signature algorithm|the update key is not (?:base64|a minisign public key)|the signature library cannot start|the updater is not set up|unknown update)$/,
    "errors.updaterBroken",
  ),
  w(/^cannot (?:set the update's mode|flush the update|replace the program): .*$/s, "errors.cannotWrite"),

  // Stored data the program could not read back (a file edited by hand, a peer's answer).
  w(/^(?:.*: )?invalid (?:type|value|length)\b.*$/s, "errors.badData"),
  w(
    /^(?:missing field `.*`|duplicate (?:field|key) `.*`|unknown variant `.*|expected (?:a |an |a list|a map|a text).*|stream did not contain valid UTF-8|cannot read: stream did not contain valid UTF-8)$/s,
    "errors.badData",
  ),

  // The program's own faults: nothing the person did.
  w(
    /^(?:command .* panicked: .*|Command .* not found|invalid args `.*` for command `.*`.*|state not managed for field .*|(?:preview state|start offers) not managed|invalid command message|commands are not available to this page|.* not allowed|.* is not supported by this shell.*|no window shell|no window .*|no web view .*|a (?:window|web view) with the label `.*` already exists|the window is not shown|empty monitor|asset not found: .*|identifier refused|not a kept copy: .*|unreadable window position: .*|too many random bytes asked at once|short read from the system random generator)$/s,
    "errors.internal",
  ),
];
