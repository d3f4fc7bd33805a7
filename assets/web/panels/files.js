// The files panel: a folder the person picks is granted to the page; its entries are listed (each file a
// button that reads it), and a text file in it can be read and written. A download goes to the path above
// (in a folder opened here) or where the save chooser says. A path outside every grant is refused by the
// shell, and the panel says so.
import { invoke } from '../ipc.js';
import { describe } from './text.js';

const MARKUP = `
  <h2>Files</h2>
  <p><button id="files-open">Open folder…</button> <span id="files-folder" role="status">no folder open</span></p>
  <p>Granted: <span id="files-grants" role="status">nothing yet</span></p>
  <ul id="files-list"></ul>
  <div><input id="files-path" size="40" placeholder="/path/to/file.txt" aria-label="Path of the file to read or write">
    <button id="files-read" aria-label="Read the file into the text below">Read</button><button id="files-write" aria-label="Write the text below to the file">Write</button></div>
  <textarea id="files-text" rows="4" spellcheck="false" aria-label="The file's text"></textarea>
  <p id="files-state"></p>
  <div><input id="files-url" size="40" placeholder="https://…" aria-label="Address to download">
    <button id="files-download" aria-label="Download the address to the path above">Download to the path above</button><button
      id="files-download-as" aria-label="Download the address to a file chosen in a save dialog">Download to…</button></div>
  <p class="status" id="files-download-state" role="status">nothing downloaded yet</p>`;

export function mountFiles(root) {
  root.innerHTML = MARKUP;
  const $ = (id) => root.querySelector(`#${id}`);
  const grants = [];
  let folder = null;

  async function list() {
    try {
      const entries = await invoke('plugin:fs|read_dir', { path: folder });
      $('files-list').replaceChildren(...entries.map((entry) => {
        const li = document.createElement('li');
        if (!entry.isFile) {
          li.textContent = entry.isDirectory ? `${entry.name}/` : entry.name;
          return li;
        }
        // A button, so that the keyboard reaches it and a screen reader offers to press it.
        const button = document.createElement('button');
        button.className = 'files-entry';
        button.textContent = entry.name;
        button.setAttribute('aria-label', `Read ${entry.name}`);
        button.onclick = () => {
          $('files-path').value = `${folder}/${entry.name}`;
          read();
        };
        li.append(button);
        return li;
      }));
      $('files-state').textContent = `${entries.length} entries in ${folder}`;
    } catch (error) {
      $('files-state').textContent = `could not list ${folder}: ${describe(error)}`;
    }
  }

  async function read() {
    const path = $('files-path').value.trim();
    try {
      const bytes = await invoke('plugin:fs|read_file', { path });
      $('files-text').value = new TextDecoder().decode(bytes);
      $('files-state').textContent = `read ${bytes.byteLength} bytes from ${path}`;
    } catch (error) {
      $('files-state').textContent = `could not read ${path}: ${describe(error)}`;
    }
  }

  $('files-open').onclick = async () => {
    try {
      const picked = await invoke('plugin:dialog|open', {
        options: { directory: true, recursive: true, title: 'Choose a folder to open in the Files panel' },
      });
      if (picked === null) {
        $('files-state').textContent = 'no folder was chosen';
        return;
      }
      folder = picked;
      if (!grants.includes(picked)) grants.push(picked);
      $('files-folder').textContent = picked;
      $('files-grants').textContent = grants.map((path) => `${path} (and everything in it)`).join(', ');
      await list();
    } catch (error) {
      $('files-state').textContent = `could not open a folder: ${describe(error)}`;
    }
  };
  async function download(url, path) {
    $('files-download-state').textContent = `downloading ${url}…`;
    try {
      await invoke('files_download', { url, path });
      $('files-download-state').textContent = `downloaded ${url} to ${path}`;
      if (folder !== null && path.startsWith(`${folder}/`)) await list();
    } catch (error) {
      $('files-download-state').textContent = `${url} was not downloaded: ${describe(error)}`;
    }
  }
  // The file lands where the path field says, which must lie in a folder opened above.
  $('files-download').onclick = () => {
    const url = $('files-url').value.trim();
    const path = $('files-path').value.trim();
    if (path === '') {
      $('files-download-state').textContent = 'give the path to download to first (a file in a folder opened above)';
      return;
    }
    return download(url, path);
  };
  // Anywhere the person picks in the save chooser, which grants that one path.
  $('files-download-as').onclick = async () => {
    const url = $('files-url').value.trim();
    const named = url.replace(/[?#].*$/, '').split('/').filter(Boolean).pop();
    let path;
    try {
      path = await invoke('plugin:dialog|save', {
        options: { title: 'Save the download as', defaultPath: named && !named.includes(':') ? named : 'download' },
      });
    } catch (error) {
      $('files-download-state').textContent = `no save dialog: ${describe(error)}`;
      return;
    }
    if (path === null) {
      $('files-download-state').textContent = `${url} was not downloaded: no file was chosen`;
      return;
    }
    $('files-path').value = path;
    await download(url, path);
  };
  $('files-read').onclick = read;
  $('files-write').onclick = async () => {
    const path = $('files-path').value.trim();
    const data = [...new TextEncoder().encode($('files-text').value)];
    try {
      await invoke('plugin:fs|write_file', { path, data });
      if (folder !== null && path.startsWith(`${folder}/`)) await list();
      $('files-state').textContent = `wrote ${data.length} bytes to ${path}`;
    } catch (error) {
      $('files-state').textContent = `could not write ${path}: ${describe(error)}`;
    }
  };
}
