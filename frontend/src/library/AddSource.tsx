// The add-source form: a web address for yt-dlp, or one audio file and its subtitles, picked in
// the file dialog or dropped anywhere on the page while the form is shown. Where the host cannot
// do either (a browser gives no paths of dropped files; without a display there is no dialog),
// the form says so instead of inviting the user to try.
import { useEffect, useRef, useState, type FormEvent } from 'react';
import { t } from '../i18n/i18n';
import { routeHref } from '../routes/routes';
import { speechSettingsPath, toolSettingsPath } from '../tasks/rules';
import { whisperVersionText } from '../settings/tools';
import { Icon } from '../widgets/Icon';
import { useRefocus } from '../widgets/widgets';
import { namingFiles } from '../stores/errors';
import { safely, useDeps } from './deps';
import {
  baseName, classifyPaths, heightChoices, importOptions, missingChosenFile, noFiles, selectedModel, speechReadiness, toolUsable, validAddress,
  type ASRModel, type ChosenFiles, type ImportOptions, type ImportSettings, type ToolStatus,
} from './importRules';

interface Setup {
  tools?: ToolStatus[];
  models?: ASRModel[];
  settings?: ImportSettings;
}

function useSetup(): [Setup, (tools: ToolStatus[]) => void] {
  const { api } = useDeps();
  const [setup, setSetup] = useState<Setup>({});
  useEffect(() => {
    let live = true;
    const put = (part: keyof Setup) => (value: unknown) => {
      if (live) setSetup((s) => ({ ...s, [part]: part === 'settings' ? (value ?? {}) : Array.isArray(value) ? value : [] }));
    };
    // A failed read leaves its part unknown: no tool line and no readiness line are shown for it.
    api.toolchain.status().then(put('tools'), () => {});
    api.asr.models().then(put('models'), () => {});
    api.settings.get().then(put('settings'), () => {});
    return () => {
      live = false;
    };
  }, [api]);
  return [setup, (tools) => setSetup((s) => ({ ...s, tools }))];
}

// Installed, but its check ran past its limit (a busy machine): saying it is missing would send
// the user to install what is already there.
function toolSlow(status: ToolStatus | undefined): string {
  return status?.found && status.hint === 'toolchain.slow' ? t('libToolSlow', { tool: status.name }) : '';
}

// Why a link cannot be fetched now, or '' when yt-dlp is usable or its state unknown.
function ytDlpProblem(tools: readonly ToolStatus[] | undefined): string {
  if (!tools || toolUsable(tools, 'yt-dlp')) return '';
  const status = tools.find((x) => x.name === 'yt-dlp');
  if (status?.hint === 'toolchain.outdated' && status.minimum && status.version) {
    return t('libNeedsYtDlpVersion', { minimum: status.minimum, version: status.version });
  }
  return toolSlow(status) || t('libNeedsYtDlp');
}

// `listsImports`: the screen shows the imports it starts (the library's waiting cards and task
// line); elsewhere (Today) the toast sends the user to Tasks alone.
export function AddSource({ dragging = false, dropRefused = false, listsImports = true }: { dragging?: boolean; dropRefused?: boolean; listsImports?: boolean }) {
  const { api, attempt, toasts, tasks, onFileDrop, fileDialogs, fileDrops } = useDeps();
  // An import refused because the media folder's drive did not answer names that drive: the
  // user's next step is to reconnect it, not to look for what else went wrong.
  const startImport = namingFiles(attempt, toasts);
  const [setup, setTools] = useSetup();
  // Set when a link was refused because yt-dlp cannot fetch it; the tool line then says so aloud.
  const [linkRefused, setLinkRefused] = useState(false);
  const [address, setAddress] = useState('');
  // What the field shows now: a submit that waits for yt-dlp's state sends what was typed meanwhile.
  const shown = useRef(address);
  shown.current = address;
  const [invalid, setInvalid] = useState(false);
  const [busy, setBusy] = useState(false);
  // The link form waits while the state of yt-dlp is asked again.
  const [checking, setChecking] = useState(false);
  const [files, setFiles] = useState<ChosenFiles>(noFiles);
  // The last file dialog's answer named a file that does not exist: its name, until the next choice.
  const [missing, setMissing] = useState('');
  const [choice, setChoice] = useState<Partial<ImportOptions>>({});
  const [optionsOpen, setOptionsOpen] = useState(false);
  const field = useRef<HTMLInputElement>(null);
  const chooseButton = useRef<HTMLButtonElement>(null);
  const importButton = useRef<HTMLButtonElement>(null);
  const refocus = useRefocus();

  useEffect(() => safely(() => onFileDrop((drop) => {
    setMissing('');
    setFiles((f) => classifyPaths(f, Array.isArray(drop?.paths) ? drop.paths : []));
  }), () => {}), [onFileDrop]);

  const options = importOptions(choice, setup.settings);
  const started = () => {
    toasts.push('info', t(listsImports ? 'libImportStarted' : 'libImportStartedTasks'));
    tasks.reload().catch(() => {});
  };

  const submitAddress = async (e: FormEvent) => {
    e.preventDefault();
    if (checking) return;
    if (!validAddress(address)) {
      setInvalid(true);
      field.current?.focus();
      return;
    }
    setInvalid(false);
    if (ytDlpProblem(setup.tools)) {
      // The status may be from before the user installed or updated yt-dlp: ask again first.
      setChecking(true);
      const tools = await api.toolchain.status(true).then((v) => (Array.isArray(v) ? (v as ToolStatus[]) : undefined), () => undefined);
      setChecking(false);
      if (tools) setTools(tools);
      if (ytDlpProblem(tools ?? setup.tools)) {
        setLinkRefused(true);
        return;
      }
      // The field stayed open to typing while yt-dlp was asked about: the link mended meanwhile is
      // the one to send, checked as the first was.
      if (!validAddress(shown.current)) {
        setInvalid(shown.current.trim() !== '');
        field.current?.focus();
        return;
      }
    }
    setLinkRefused(false);
    // The link leaves the field as it is sent: what is typed while it is added is the next link,
    // never joined to this one, the answer clears nothing of it, and it can be sent at once.
    const sent = shown.current.trim();
    setAddress('');
    const id = await startImport(() => api.import.fromURL(sent, options));
    // The button went disabled with the emptied field: the focus goes back to the field, for the
    // next link or to mend this one.
    refocus(() => field.current);
    if (id === undefined) {
      // Refused: the link comes back to be mended, unless something else was typed meanwhile.
      setAddress((typed) => (typed === '' ? sent : typed));
      return;
    }
    if (typeof id === 'string') tasks.name(id, sent);
    started();
  };

  const chooseFiles = async () => {
    const paths = await attempt(async () => {
      try {
        return await api.import.chooseFiles();
      } catch (err) {
        const name = missingChosenFile(err);
        if (name === null) throw err;
        setFiles(noFiles);
        setMissing(name);
        return [];
      }
    });
    if (!Array.isArray(paths) || paths.length === 0) return;
    setMissing('');
    setFiles(classifyPaths(noFiles, paths));
  };

  const importFiles = async () => {
    if (busy || !files.audio) return;
    setBusy(true);
    const id = await startImport(() => api.import.fromFiles(files.audio, files.subtitle, options));
    setBusy(false);
    // Imported, the chosen files and their button go: the focus goes to where files are chosen.
    refocus(() => (id === undefined ? importButton.current : fileDialogs ? chooseButton.current : field.current));
    if (id === undefined) return;
    setFiles(noFiles);
    started();
  };

  const readiness = speechReadiness(setup.tools, setup.models, setup.settings);
  const whisperTooOld = readiness === 'toolProblem' ? whisperVersionText(setup.tools?.find((x) => x.name === 'whisper')) : '';
  const chosen = files.audio !== '' || files.subtitle !== '';
  const heights = heightChoices(options.maxHeight);

  return (
    <section className={dragging ? 'add-source is-dragging' : 'add-source'} aria-labelledby="add-source-title">
      <h2 id="add-source-title" className="visually-hidden">{t('libAddLabel')}</h2>
      <form className="add-row" noValidate onSubmit={submitAddress}>
        <label htmlFor="import-url" className="visually-hidden">{t('importUrlLabel')}</label>
        <span className="add-field">
          <Icon name="link" />
          <input
            ref={field}
            id="import-url"
            className="import-url"
            type="url"
            inputMode="url"
            autoComplete="off"
            spellCheck={false}
            placeholder={t(fileDrops ? 'libAddDropHere' : 'libAddLinkHere')}
            value={address}
            aria-invalid={invalid || undefined}
            aria-describedby={invalid ? 'import-url-error' : undefined}
            onChange={(e) => {
              setAddress(e.target.value);
              if (invalid) setInvalid(false);
            }}
          />
          <span className="add-tools" aria-hidden="true">{t('libAddTools')}</span>
        </span>
        <button type="submit" className="btn" disabled={checking || address.trim() === ''}>{t('libAddTape')}</button>
        <button
          ref={chooseButton}
          type="button"
          className="btn btn-quiet"
          disabled={!fileDialogs}
          aria-describedby={fileDialogs ? undefined : 'add-no-dialogs'}
          onClick={() => void chooseFiles()}
        >
          <Icon name="file" />
          {t('importChooseFiles')}
        </button>
        <button type="button" className="btn btn-quiet" aria-expanded={optionsOpen} aria-controls="add-options" onClick={() => setOptionsOpen((o) => !o)}>
          {t('libAddOptions')}
        </button>
      </form>
      {invalid && <p id="import-url-error" className="add-invalid" role="alert">{t('importUrlInvalid')}</p>}
      {!fileDialogs && <p id="add-no-dialogs" className="add-tool-line">{t('filesNeedDisplay')}</p>}
      {fileDrops && dragging && <p className="add-note" role="status">{t('libAddDropActive')}</p>}
      {!fileDrops && (dragging || dropRefused) && (
        <p className="add-note" role="status">{t(fileDialogs ? 'libAddDropNoPaths' : 'filesNeedDisplay')}</p>
      )}
      {!dragging && !dropRefused && (
        <p className="add-note visually-hidden">{fileDrops ? `${t('libAddDrop')} · ${t('importUrlAsrNote')}` : t('importUrlAsrNote')}</p>
      )}
      {ytDlpProblem(setup.tools) && !linkRefused && (
        <p className="add-tool-line">{ytDlpProblem(setup.tools)} <a href={routeHref(toolSettingsPath)}>{t('libOpenSettings')}</a></p>
      )}
      {ytDlpProblem(setup.tools) && linkRefused && (
        // A new element, so that the refusal is announced.
        <p key="refused" className="add-tool-line add-refused" role="alert">
          {t('libLinkNotAdded')} {ytDlpProblem(setup.tools)} <a href={routeHref(toolSettingsPath)}>{t('libOpenSettings')}</a>
        </p>
      )}
      {setup.tools && !toolUsable(setup.tools, 'ffmpeg') && (
        <p className="add-tool-line">{toolSlow(setup.tools.find((x) => x.name === 'ffmpeg')) || t('libNeedsFfmpeg')} <a href={routeHref(toolSettingsPath)}>{t('libOpenSettings')}</a></p>
      )}
      {optionsOpen && (
        <div id="add-options" className="add-options">
          <label className="check">
            <input type="checkbox" checked={options.downloadVideo} onChange={(e) => setChoice((c) => ({ ...c, downloadVideo: e.target.checked }))} />
            {t('importDownloadVideo')}
          </label>
          <label className="add-height">
            {t('importMaxHeight')}
            <select
              value={options.maxHeight}
              disabled={!options.downloadVideo}
              onChange={(e) => setChoice((c) => ({ ...c, maxHeight: Number(e.target.value) }))}
            >
              {heights.map((h) => <option key={h} value={h}>{t('importHeight', { height: h })}</option>)}
            </select>
          </label>
        </div>
      )}
      {chosen && (
        <div className="add-files">
          <ul className="add-file-list">
            {files.audio && <li>{t('importAudioChosen', { name: baseName(files.audio) })}</li>}
            {files.subtitle && <li>{t('importSubtitleChosen', { name: baseName(files.subtitle) })}</li>}
          </ul>
          {!files.audio && <p className="add-need">{t('importNeedAudio')}</p>}
          {files.audio && !files.subtitle && readiness === 'ready' && (
            <p className="add-asr">{t('importNoSubtitle', { model: selectedModel(setup.models, setup.settings) })}</p>
          )}
          {files.audio && !files.subtitle && readiness !== 'ready' && readiness !== 'unknown' && (
            <p className="notice add-asr-missing">
              {t('importAsrNotReady')}{' '}
              {whisperTooOld && <>{whisperTooOld} {t('toolWhisperStepsThere')}{' '}</>}
              <a href={routeHref(speechSettingsPath)}>{t('importAsrSetup')}</a>
            </p>
          )}
          <div className="add-file-actions">
            <button ref={importButton} type="button" className="btn" disabled={busy || !files.audio} onClick={() => void importFiles()}>{t('importFilesSubmit')}</button>
            <button type="button" className="btn btn-quiet" onClick={() => {
              // Clear goes with the list; the focus goes back to the button that chose the files.
              setFiles(noFiles);
              (fileDialogs ? chooseButton.current : field.current)?.focus();
            }}>{t('importClear')}</button>
          </div>
        </div>
      )}
      {files.ignored && <p className="add-ignored" role="status">{t('importIgnored')}</p>}
      {missing && <p key={missing} className="add-tool-line add-refused" role="alert">{t('importFileNotFound', { name: missing })}</p>}
    </section>
  );
}
