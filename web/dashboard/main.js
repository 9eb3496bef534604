// The dashboard's start: every card wires its controls and subscribes its
// redraw to the store, then the first draw, the feed and the setup.
import { dock } from './api.js';
import * as delay from './delay.js';
import * as dockView from './dock.js';
import * as editor from './editor.js';
import * as feed from './feed.js';
import * as flow from './flow.js';
import * as header from './header.js';
import * as settings from './settings.js';
import * as status from './status.js';
import { changed, refresh, S, setup, subscribe, V } from './store.js';
import * as tiles from './tiles.js';
import * as tips from './tips.js';
import * as updates from './updates.js';

delay.init();
settings.init();
updates.init();
tiles.init();
tips.init();
flow.init();
editor.init();
if (dock) dockView.init();

subscribe(header.renderHeader);
subscribe(delay.renderDelay);
if (dock) subscribe(dockView.renderDockList);
else {
  // The live status and the editor are drawn with the flow, and wait with it.
  subscribe(() => { if (flow.renderFlow()) { status.renderStatus(); editor.renderEditor(); } });
  subscribe(tiles.renderTiles);
}

tiles.restoreTiles();
tiles.syncOvlForm();
changed();
feed.connect();
refresh();
updates.loadUpdate();
setInterval(updates.loadUpdate, 60000);
