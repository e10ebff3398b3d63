// The backend's view of the local engine. The AI provider screen adds model
// pulls and the recommendation here.
import { getChecked } from './backend';
import { AnyObject } from './schema';

export const readEngineStatus = () => getChecked(AnyObject, '/engine/status', { silent: true });
