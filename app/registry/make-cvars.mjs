#!/usr/bin/env node
// Writes cvars.json, the game's console-variable registry that the launcher
// carries and hands to the page, from the compact tables below.
//
//   node app/registry/make-cvars.mjs          rewrite cvars.json beside this script
//   node app/registry/make-cvars.mjs --check  exit 1 when cvars.json is not what the tables give
//
// Record order is the order the page suggests names in: the readable variables
// in byte order of their names (vehicle indexes counting numerically), then the
// write-only block, the key bindings and the network variables, each in an
// order of its own. The page's registry test checks the result.

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const OUT = join(dirname(fileURLToPath(import.meta.url)), 'cvars.json');

// ── record builders ────────────────────────────────────────────────────────
const rec = (name, kind, def, min, max, values, arity, help, extra = {}) => ({
	name,
	kind,
	default: def,
	min,
	max,
	values,
	arity,
	readable: extra.readable ?? true,
	wraps: extra.wraps ?? false,
	help,
});
const bool = (name, def, help, extra) => rec(name, 'bool', def ? 'true' : 'false', null, null, [], 1, help, extra);
const int = (name, def, min, max, help, extra) => rec(name, 'int', def, min, max, [], 1, help, extra);
const flt = (name, def, min, max, help, extra) => rec(name, 'float', def, min, max, [], 1, help, extra);
const free = (name, def, help = '') => rec(name, 'float', def, null, null, [], 1, help);
const enm = (name, values, def, help) => rec(name, 'enum', def, null, null, values, 1, help);

// A "nums" variable is followed by one unbounded float per item, named X.0, X.1 …,
// whose defaults are the items of X's default.
function nums(name, def, itemBounds = null, itemHelp = '') {
	const parts = def.split(' ');
	const out = [rec(name, 'nums', def, null, null, [], parts.length, '')];
	parts.forEach((p, i) => {
		out.push(rec(`${name}.${i}`, 'float', p, itemBounds?.[0] ?? null, itemBounds?.[1] ?? null, [], 1, itemHelp));
	});
	return out;
}

// ── key names a binding may hold ───────────────────────────────────────────
const range = (n) => [...Array(n).keys()];
export const KEY_NAMES = [
	...range(26).map((i) => `Key${String.fromCharCode(65 + i)}`),
	...range(10).map((i) => `Digit${i}`),
	...['Space', 'Enter', 'Tab', 'Backspace', 'CapsLock', 'ShiftLeft', 'ShiftRight', 'ControlLeft', 'ControlRight'],
	...['AltLeft', 'AltRight', 'SuperLeft', 'SuperRight'],
	...['ArrowUp', 'ArrowDown', 'ArrowLeft', 'ArrowRight', 'Insert', 'Delete', 'Home', 'End', 'PageUp', 'PageDown'],
	...['Minus', 'Equal', 'BracketLeft', 'BracketRight', 'Backslash', 'Semicolon', 'Quote', 'Comma', 'Period', 'Slash'],
	...range(10).map((i) => `Numpad${i}`),
	...['NumpadAdd', 'NumpadSubtract', 'NumpadMultiply', 'NumpadDivide', 'NumpadDecimal', 'NumpadEnter'],
	...['F5', 'F8', 'F9', 'F10', 'F12'],
	...['Mouse1', 'Mouse2', 'Mouse3'],
];

// ── weapon attachments ─────────────────────────────────────────────────────
const WEAPONS = [
	['ak47', 'AK-47'],
	['awm', 'AWM'],
	['glock', 'Glock'],
	['hk416', 'HK416'],
	['m249', 'M249'],
	['m4', 'M4'],
	['mp5k', 'MP5K'],
	['python', 'Python'],
	['shotgun', 'pump shotgun'],
	['spas12', 'SPAS-12'],
	['sr8', 'SR-8'],
];
function attachments() {
	const out = [];
	for (const [id, shown] of WEAPONS) {
		const n = (f) => `attachments.${id}.${f}`;
		out.push(
			bool(n('extmag'), false, `extended magazine on the ${shown}`),
			bool(n('grip'), false, `foregrip on the ${shown}`),
			enm(n('grip_body'), ['Vertical', 'Angled'], 'Vertical', `which foregrip the ${shown} carries`),
			bool(n('optic'), false, `optic on the ${shown}`),
			enm(n('optic_body'), ['Dot', 'Holo', 'Acog', 'Scope'], 'Dot', `which optic the ${shown} carries`),
			bool(n('rail'), false, `rail light or laser on the ${shown}`),
			enm(n('rail_body'), ['Laser', 'Light', 'Combo'], 'Laser', `which rail accessory the ${shown} carries`),
			bool(n('silencer'), false, `silencer on the ${shown}`),
		);
	}
	return out;
}

// ── world, rendering, controls ─────────────────────────────────────────────
const LOD_M = ['60', '150', '400', '900', '2000'];
const world = () => [
	bool('auto_advance', false, 'keep walking forward until a movement key is pressed'),
	bool('ballistics_trace', false, 'draw the path of every shot'),
	flt('ballistics_trace_budget', '64', 0, 512, 'most traced shots kept on screen at once'),
	flt('ballistics_trace_secs', '2', 0.1, 10, 'how long a traced shot stays visible, seconds'),
	flt('ballistics_trace_width', '1.5', 0.5, 8, 'width of a traced shot, pixels'),
	...nums('band_edge_m', '96 384'),
	flt('band_soft_m', '24', 0, 128, 'width of the blend between two LOD bands, metres'),
	flt('beam_haze', '0.35', 0, 1, 'how much light shafts scatter in clear air'),
	flt('beam_phase_g', '0.6', -0.95, 0.95, 'forward scattering of light shafts; 0 scatters evenly'),
	flt('beam_shadow_stride', '2', 1, 8, 'light shafts test shadows every this many steps'),
	int('beam_steps', '24', 4, 128, 'ray-march steps per light shaft'),
	flt('beam_sway', '0.2', 0, 1, 'how much light shafts move with the canopy in wind'),
	bool('beam_volumetric', true, 'volumetric light shafts through fog and canopy'),
	flt('building_shell_fade', '0.5', 0, 2, "seconds a building's outer shell takes to fade in"),
	flt('cloud_ambient', '0.4', 0, 2, 'sky light on the shadowed side of clouds'),
	flt('cloud_base_m', '1500', 200, 6000, "height of the cloud layer's base, metres"),
	flt('cloud_coverage', '0.45', 0, 1, 'fraction of the sky covered by cloud'),
	flt('cloud_density', '0.8', 0, 4, 'how opaque clouds are'),
	flt('cloud_powder', '0.5', 0, 1, 'darkening of thin cloud edges seen against the sun'),
	flt('cloud_res', '0.5', 0.25, 1, 'cloud resolution as a fraction of the screen'),
	bool('cloud_shadow', true, 'clouds cast shadows on the ground'),
	int('cloud_steps', '48', 8, 256, 'ray-march steps through the cloud layer'),
	int('cloud_sun_steps', '6', 1, 32, 'steps toward the sun for cloud self-shadowing'),
	flt('cloud_thickness_m', '1800', 100, 8000, 'depth of the cloud layer, metres'),
	bool('clouds', true, 'draw volumetric clouds'),
	flt('collective_repeat_hz', '10', 1, 60, 'how often a held collective key repeats, per second'),
	flt('collective_step', '0.05', 0.01, 0.5, 'collective change per key press'),
	flt('cyclic_return_k', '2.5', 0, 20, 'how fast the cyclic recentres when let go'),
	flt('cyclic_sens', '1', 0.1, 5, 'mouse sensitivity of the cyclic in helicopters'),
	bool('damage_numbers', true, 'show the damage you deal as numbers'),
	flt('declination_deg', '23.44', -23.44, 23.44, 'solar declination — the season'),
	flt('exposure_ev', '0', -4, 4, 'exposure compensation, stops'),
	bool('far_windows', false, 'lit windows on distant buildings at night'),
	bool('first_person_body', false, 'show your own body in first person'),
	flt('foam_albedo', '0.8', 0, 1, 'brightness of sea foam'),
	flt('foam_dissolve', '0.6', 0, 1, 'how quickly foam breaks up'),
	flt('foam_ring_speed', '1.2', 0, 5, 'speed of foam rings around things in the water, m/s'),
	flt('foam_shore_m', '3', 0, 20, 'width of the foam band along shores, metres'),
	flt('foam_threshold', '0.55', 0, 1, 'wave steepness at which foam appears'),
	...nums('foam_tint', '0.92 0.95 0.97'),
	flt('fog_exponent', '1', 0.1, 4, 'shape of the distance fog curve'),
	flt('fog_layer_density', '0.02', 0, 1, 'density of the ground fog layer'),
	flt('fog_layer_falloff_m', '40', 1, 500, 'how quickly ground fog thins with height, metres'),
	flt('fog_level_m', '0', -100, 500, 'height of the ground fog layer, metres'),
	flt('fog_scale', '1', 0, 10, 'overall fog density, as a multiplier'),
	flt('fog_scale_height_m', '1200', 100, 10000, "height over which the air's haze halves, metres"),
	bool('freeze_cam', false, 'stop the camera following the player, for screenshots'),
	flt('gi_rate', '0.25', 0, 1, 'fraction of indirect light updated each frame'),
	flt('ground_detail', '1', 0, 2, 'density of grass and ground clutter'),
	flt('haze_km', '18', 1, 200, 'distance at which haze hides the landscape, km'),
	bool('hide_crosshair', false, 'hide the crosshair'),
	bool('hide_viewmodel', false, 'hide the held weapon in first person'),
	flt('hydrant_survival', '0.5', 0, 1, 'share of fire hydrants left standing in ruined districts'),
	bool('invert_y', false, 'invert vertical mouse look'),
	flt('item_glow', '0.6', 0, 2, 'glow around items lying on the ground'),
	flt('item_outline_px', '1', 0, 4, 'outline width of items you can pick up, pixels'),
	flt('latitude_deg', '47', -90, 90, 'latitude of the map, for the paths of sun and stars'),
	flt('local_specular', '1', 0, 2, 'strength of highlights from street lights and torches'),
	flt('map_tile_cache_mb', '256', 16, 4096, 'memory kept for map tiles, MiB'),
	bool('minimap', true, 'show the minimap'),
	flt('minimap_m_per_px', '2', 0.25, 16, 'minimap zoom, metres per pixel'),
	bool('minimap_rotate', false, 'turn the minimap with the camera'),
	flt('minimap_size', '200', 96, 512, 'minimap size, pixels'),
	flt('minutes_per_second', '0.5', 0, 60, 'game minutes that pass in one real second'),
	flt('moon_scale', '1', 0.5, 4, 'apparent size of the moon'),
	flt('mouse_sens', '1', 0.05, 10, 'mouse look sensitivity'),
	flt('night_ambient', '0.04', 0, 0.5, 'sky light left at night'),
	flt('night_brightness', '1', 0, 4, 'brightness boost at night'),
	flt('nvg_gain', '8', 1, 40, 'light amplification of night vision'),
	flt('nvg_halation', '0.3', 0, 1, 'glow around bright lights in night vision'),
	flt('nvg_noise', '0.15', 0, 1, 'grain of night vision'),
	flt('occlude_actors', '1', 0, 1, 'fade players hidden behind terrain; 0 draws them all'),
	bool('occlusion_cull', true, 'skip drawing what is hidden behind terrain and buildings'),
	bool('rain', false, 'let it rain when the weather turns'),
	flt('render_scale', '1', 0.25, 2, 'render resolution as a fraction of the window'),
	flt('rt_denoise', '0.5', 0, 1, 'strength of the ray-traced lighting denoiser'),
	int('rt_mode', '0', 0, 2, '0 off, 1 shadows only, 2 shadows and reflections'),
	flt('rt_radius_m', '60', 5, 400, 'reach of ray-traced effects, metres'),
	bool('rt_shadows', false, 'ray-traced shadows when rt_mode allows them'),
	enm('scope', ['Fixed3', 'Fixed4', 'Fixed8', 'Fixed16', 'Variable', 'Variable416'], 'Fixed4', 'magnification of the sniper scope'),
	enm('season', ['Spring', 'Summer', 'Fall'], 'Summer', 'which palette the foliage wears'),
	flt('shadows', '1', 0, 2, 'shadow detail; 0 turns sun shadows off'),
	flt('shaft_phase_g', '0.7', -0.95, 0.95, 'forward scattering of sun shafts'),
	int('shaft_steps', '16', 4, 64, 'ray-march steps per sun shaft'),
	flt('shaft_strength', '0.4', 0, 2, 'brightness of sun shafts'),
	flt('sign_legible', '40', 5, 200, 'distance up to which sign text is drawn, metres'),
	flt('sign_survival', '0.8', 0, 1, 'share of road signs left standing in ruined districts'),
	flt('sign_text_m', '0.25', 0.05, 1, 'height of sign lettering, metres'),
	flt('snell_soft', '0.1', 0, 1, 'softness of the bright window seen up through the water'),
	bool('snow', false, 'let it snow when the weather turns cold'),
	flt('sparkle_gain', '1', 0, 4, 'glints of sunlight on water and snow'),
	flt('sparse_lod_boost', '1.5', 1, 4, 'how much further the LOD bands reach where little is built'),
	flt('structure_fade', '0.3', 0, 2, 'seconds a structure takes to fade in'),
	...LOD_M.map((d, i) =>
		flt(`structure_lod_m.${i}`, d, 10, 8000, `distance at which structures drop to detail level ${i + 1}, metres`),
	),
	flt('surface_line_px', '1', 0, 4, 'width of the line where water meets the camera, pixels'),
	flt('surface_line_scale', '1', 0, 4, 'how far that waterline reaches'),
	bool('taa', true, 'temporal anti-aliasing'),
	flt('taa_clamp', '1', 0, 4, 'how tightly history is held to the current frame'),
	flt('taa_fade_clamp', '0.5', 0, 1, 'history clamping while things fade in'),
	flt('taa_feedback', '0.9', 0, 0.99, 'share of the previous frame kept each frame'),
	flt('taa_jitter', '1', 0, 2, 'sub-pixel camera jitter'),
	flt('taa_sharpen', '0.25', 0, 1, 'sharpening after anti-aliasing'),
	flt('time_of_day', '9.93', 0, 24, 'hours; wraps, so 24 is midnight', { wraps: true }),
	flt('torch_shadows', '1', 0, 1, 'shadows from handheld torches; 0 turns them off'),
	flt('turbidity', '2.5', 1.7, 10, 'haziness of the sky'),
	...nums('underwater_tint', '0.03 0.12 0.1', [0, 1], 'colour fog fades to underwater, linear'),
	flt('underwater_vis_m', '12', 1, 100, 'how far you see underwater, metres'),
	enm(
		'vehicle_sel',
		['Sedan', 'F150', 'Tahoe', 'Mh6', 'Civic', 'Camry', 'CherokeeXj', 'Explorer', 'Tacoma', 'Ck1500', 'Skiff', 'Motorboat'],
		'Sedan',
		'which vehicle spawns when you call one',
	),
];

// ── vehicles ───────────────────────────────────────────────────────────────
// Index: 0 Sedan, 1 F150, 2 Tahoe, 3 Mh6 (helicopter), 4 Civic, 5 Camry,
// 6 CherokeeXj, 7 Explorer, 8 Tacoma, 9 Ck1500, 10 Skiff, 11 Motorboat.
// Each field: bounds (null for none), help, then the twelve defaults.
const ROTOR = (v) => ['0', '0', '0', v, '0', '0', '0', '0', '0', '0', '0', '0'];
const VEHICLE_FIELDS = [
	['assists.abs', 'bool', null, 'anti-lock brakes', ['true', 'true', 'true', 'false', 'true', 'true', 'true', 'true', 'true', 'true', 'false', 'false']],
	['assists.traction', 'bool', null, 'traction control', Array(12).fill('false')],
	['rotor.collective_k', 'float', [0, 10], 'how fast the rotor answers the collective', ROTOR('1.8')],
	['rotor.cyclic_k', 'float', [0, 10], 'how fast the rotor disc answers the cyclic', ROTOR('2.2')],
	['rotor.cyclic_max', 'float', [0, 1], 'largest tilt of the rotor disc, radians', ROTOR('0.35')],
	['rotor.drag_fwd', 'float', null, '', ROTOR('0.12')],
	['rotor.drag_lat', 'float', null, '', ROTOR('0.4')],
	['rotor.drag_vert', 'float', [0, 5], 'drag against climbing and sinking', ROTOR('0.6')],
	['rotor.hover_frac', 'float', [0, 1], 'share of full collective that holds a hover', ROTOR('0.55')],
	['rotor.level_k', 'float', [0, 10], 'how strongly the aircraft levels itself', ROTOR('0.8')],
	['rotor.pedal_k', 'float', [0, 10], 'how fast the tail answers the pedals', ROTOR('3')],
	['rotor.pedal_max', 'float', [0, 4], 'fastest turn on the pedals, radians per second', ROTOR('1.6')],
	['rotor.thrust_max', 'float', [0, 200000], 'most thrust the rotor gives, newtons', ROTOR('24000')],
	['rotor.vmax', 'float', [0, 150], 'top airspeed, m/s', ROTOR('78')],
	['rotor.weathervane_k', 'float', [0, 10], 'how strongly the tail turns into the airflow', ROTOR('0.5')],
	['tuning.accel', 'float', [0, 30], 'acceleration, m/s²', ['4.2', '3.6', '3.4', '0', '4.8', '4.4', '3.8', '3.7', '3.9', '3.5', '2.2', '3']],
	['tuning.brake', 'float', [0, 50], 'braking, m/s²', ['9', '8', '8', '0', '9.5', '9', '8.5', '8.5', '8.5', '8', '2', '2.5']],
	['tuning.drift_fade', 'float', [0, 5], 'how fast a slide settles, per second', ['1.5', '1.2', '1.2', '0', '1.8', '1.6', '1.1', '1.2', '1.2', '1', '0.4', '0.5']],
	['tuning.grip_k', 'float', [0, 4], 'tyre grip, as a multiplier', ['1', '0.9', '0.9', '0', '1.05', '1', '0.95', '0.9', '0.95', '0.9', '0.3', '0.35']],
	['tuning.max_steer', 'float', [0, 1], 'largest steering angle, radians', ['0.6', '0.55', '0.55', '0', '0.62', '0.6', '0.58', '0.55', '0.56', '0.52', '0.7', '0.65']],
	['tuning.susp_d', 'float', [0, 20], 'suspension damping', ['4', '5', '5', '0', '3.8', '4', '5.5', '5', '5.2', '5.5', '0', '0']],
	['tuning.susp_k', 'float', [0, 200], 'suspension stiffness', ['45', '60', '58', '0', '42', '44', '62', '57', '60', '64', '0', '0']],
	['tuning.vmax', 'float', [0, 150], 'top speed, m/s', ['50', '46', '45', '0', '52', '50', '44', '45', '44', '45', '18', '26']],
];
function vehicles() {
	const out = [];
	for (let v = 0; v < 12; v++) {
		for (const [field, kind, bounds, help, defs] of VEHICLE_FIELDS) {
			const name = `vehicles.${v}.${field}`;
			if (kind === 'bool') out.push(bool(name, defs[v] === 'true', help));
			else out.push(rec(name, 'float', defs[v], bounds?.[0] ?? null, bounds?.[1] ?? null, [], 1, help));
		}
	}
	return out;
}

// ── audio and water ────────────────────────────────────────────────────────
const water = () => [
	flt('vol_ambience', '0.7', 0, 1, 'ambience volume'),
	flt('vol_master', '0.8', 0, 1, 'master volume'),
	flt('vol_sfx', '1', 0, 1, 'sound effects volume'),
	flt('vol_vehicle', '0.9', 0, 1, 'engine and vehicle volume'),
	bool('water', true, 'draw rivers, lakes and the sea'),
	...nums('water_absorb', '0.45 0.06 0.03'),
	...nums('water_deep', '0.01 0.06 0.12'),
	flt('water_deep_m', '30', 1, 200, 'depth at which water shows its deep colour, metres'),
	flt('water_f0', '0.02', 0, 0.2, 'reflectance of water seen straight down'),
	flt('water_level_offset_m', '0', -2, 2, 'moves the water surface up or down, metres'),
	...nums('water_mid', '0.02 0.12 0.14'),
	int('water_mode', '2', 0, 2, '0 flat, 1 waves, 2 waves and refraction'),
	flt('water_murk', '0.3', 0, 1, 'how cloudy the water is'),
	bool('water_ocean', false, ''),
	flt('water_opacity', '0.85', 0, 1, 'how much of the bottom the water hides'),
	flt('water_refract', '0.04', 0, 0.2, 'strength of refraction through the surface'),
	flt('water_roughness', '0.08', 0, 1, 'roughness of the water surface for reflections'),
	...nums('water_shallow', '0.1 0.35 0.3'),
	...nums('wave_amp', '0.6 0.25'),
	...nums('wave_choppy', '1.2 0.8'),
	flt('wave_depth_m', '8', 0.5, 50, 'depth below which waves reach full height, metres'),
	flt('wave_fade_width', '0.3', 0, 1, 'how softly waves flatten toward the shore'),
	...nums('wave_tile_m', '256 64'),
	flt('weather_speed', '1', 0, 10, 'how fast the weather changes'),
	free('wind_dir_deg', '45'),
	flt('wind_fetch', '200', 1, 5000, 'distance over which the wind builds waves, km'),
	flt('wind_speed_ms', '6', 0, 40, 'wind speed, m/s'),
	flt('wind_spread', '0.4', 0, 1, 'how widely waves spread around the wind direction'),
];

// ── applied at start-up and never read back by the game ────────────────────
const WO = { readable: false };
const writeOnly = () => [
	flt('view_distance_m', '1400', 128, 2048, 'streaming radius, metres', WO),
	bool('gpu_mesh', false, 'build terrain meshes on the graphics card', WO),
	bool('greedy', false, 'merge flat faces into larger ones when meshing terrain', WO),
	bool('vsync', true, 'wait for vblank', WO),
	bool('fly', false, 'free flight, for scouting', WO),
	flt('fly_speed', '20', 1, 200, 'free flight speed, m/s', WO),
	int('lod', '2', 0, 4, 'terrain detail; higher is finer', WO),
	bool('lod_half', false, 'halve the LOD distances', WO),
	int('chunk_cache_mb', '512', 0, 8192, 'RAM held for evicted chunks so walking back does not regenerate them, MiB; 0 disables', WO),
	int('lod_band', '3', 1, 8, 'number of LOD bands around the camera', WO),
	bool('structures', true, 'draw walls, fences and other structures', WO),
	bool('real_trees', true, 'full tree models up close instead of cards', WO),
	bool('buildings', true, 'draw buildings', WO),
	flt('structure_dist_m', '600', 50, 4000, 'how far out structures stream in, metres', WO),
	flt('building_dist_m', '900', 50, 4000, 'how far out buildings stream in, metres', WO),
	flt('interior_dist_m', '40', 0, 200, 'how close you must be before interiors load, metres', WO),
	bool('far_buildings', false, 'low-detail buildings beyond the streaming radius', WO),
	bool('far_terrain', true, 'low-detail terrain beyond the streaming radius', WO),
	bool('infra', false, 'power lines, pipelines and rail', WO),
	flt('infra_range_m', '800', 50, 4000, 'how far out power lines and rail are drawn, metres', WO),
	bool('data_edge', false, 'mark where the streamed map data ends', WO),
];

// ── key bindings ───────────────────────────────────────────────────────────
const BINDS = [
	['forward', 'KeyW', 'Move forward'],
	['back', 'KeyS', 'Move back'],
	['left', 'KeyA', 'Move left'],
	['right', 'KeyD', 'Move right'],
	['jump', 'Space', 'Jump'],
	['crouch', 'ControlLeft', 'Crouch'],
	['sprint', 'ShiftLeft', 'Sprint'],
	['fire', 'Mouse1', 'Fire'],
	['aim', 'Mouse2', 'Aim'],
	['interact', 'KeyE', 'Interact'],
	['exit_vehicle', 'KeyF', 'Leave vehicle'],
	['reload', 'KeyR', 'Reload'],
	['wheel', 'KeyQ', 'Weapon wheel'],
	['rack', 'KeyV', 'Rack the action'],
	['weapon1', 'Digit1', 'Weapon 1'],
	['weapon2', 'Digit2', 'Weapon 2'],
	['weapon3', 'Digit3', 'Weapon 3'],
	['weapon4', 'Digit4', 'Weapon 4'],
	['weapon5', 'Digit5', 'Weapon 5'],
	['inventory', 'Tab', 'Inventory'],
	['map', 'KeyM', 'Map'],
	['collective_up', 'PageUp', 'Collective up'],
	['collective_down', 'PageDown', 'Collective down'],
	['hud', 'KeyH', 'Toggle HUD'],
	['night_vision', 'KeyN', 'Night vision'],
	['screenshot', 'F12', 'Screenshot'],
];
const binds = () => BINDS.map(([action, key, help]) => rec(`bind.${action}`, 'list', key, null, null, KEY_NAMES, 4, help));

// ── network tuning: no shipped value, the game works it out ───────────────
const net = () => [
	flt('net.clock.target_depth', null, 1, 16, 'server snapshots kept buffered before they are played'),
	flt('net.predict.dead_zone_y_m', null, 0.002, 0.5, 'vertical error prediction leaves alone, metres'),
	flt('net.vehicles.delay_ticks', null, 0, 10, 'ticks other vehicles are shown behind the server'),
	flt('net.vehicles.max_extrapolate_s', null, 0, 2, 'longest a vehicle is carried forward without news, seconds'),
	flt('net.drive.pos_eps_m', null, 0.001, 1, 'error in your own vehicle below which nothing is corrected, metres'),
	flt('net.drive.error_decay_k', null, 0.5, 20, 'how fast a corrected error is smoothed away'),
	flt('net.drive.snap_m', null, 0.1, 64, 'past this the error is a teleport, not something to glide across'),
];

// ── the document ───────────────────────────────────────────────────────────
export function registry() {
	const readable = [
		bool('adaptive_structure_lod', true, 'pull the LOD bands in under closed canopy'),
		flt('aerial_strength', '1', 0, 3, 'how thick the world-referenced haze is, as a multiplier on haze_km'),
		int('art_mode', '0', 0, 2, '0 palette, 1 textured, 2 pack'),
		...attachments(),
		...world(),
		...vehicles(),
		...water(),
	];
	return { schema: 1, vars: [...readable, ...writeOnly(), ...binds(), ...net()] };
}

// Bounds are written with a fraction ("3.0"), so a reader that tells integers
// from reals sees them all as reals; one record per line keeps diffs readable.
const num = (n) => (n === null ? 'null' : Number.isInteger(n) ? n.toFixed(1) : String(n));
export function render(doc) {
	const line = (r) =>
		`{"name":${JSON.stringify(r.name)},"kind":${JSON.stringify(r.kind)},"default":${JSON.stringify(r.default)},` +
		`"min":${num(r.min)},"max":${num(r.max)},"values":${JSON.stringify(r.values)},"arity":${r.arity},` +
		`"readable":${r.readable},"wraps":${r.wraps},"help":${JSON.stringify(r.help)}}`;
	return `{"schema":${doc.schema},"vars":[\n${doc.vars.map(line).join(',\n')}\n]}\n`;
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
	const text = render(registry());
	if (process.argv.includes('--check')) {
		if (readFileSync(OUT, 'utf8') !== text) {
			console.error(`${OUT} is not what the tables give; run node ${process.argv[1]}`);
			process.exit(1);
		}
	} else {
		writeFileSync(OUT, text);
		console.log(`wrote ${OUT}`);
	}
}
