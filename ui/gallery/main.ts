// Every control of the kit on one page, for the kit's browser tests and a
// look at them together. Built only by those tests (vite.gallery.config.ts),
// never into the app.
import { mount } from 'svelte';
import './gallery.css';
import Gallery from './Gallery.svelte';

const target = document.getElementById('app');
if (!target) throw new Error('missing #app element');
mount(Gallery, { target });
