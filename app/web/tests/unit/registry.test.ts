// The registry file the launcher carries: every count, order and invariant the
// Game tab and the game rely on, checked against the file as shipped.
import { describe, expect, test } from 'vitest';
import { checkValue, type VarRecord } from '$lib/game/registry';
import { registry, render } from '../../../registry/make-cvars.mjs';
import text from '../../../registry/cvars.json?raw';

const doc = JSON.parse(text) as { schema: number; vars: VarRecord[] };
const vars = doc.vars;
const byName = new Map(vars.map((r) => [r.name, r]));
const get = (name: string) => byName.get(name)!;
const count = (pred: (r: VarRecord) => boolean) => vars.filter(pred).length;

// ── the names, as the registry order lists them ────────────────────────────
const WEAPONS = ['ak47', 'awm', 'glock', 'hk416', 'm249', 'm4', 'mp5k', 'python', 'shotgun', 'spas12', 'sr8'];
const ATTACH = ['extmag', 'grip', 'grip_body', 'optic', 'optic_body', 'rail', 'rail_body', 'silencer'];
const WORLD = `auto_advance ballistics_trace ballistics_trace_budget ballistics_trace_secs ballistics_trace_width
band_edge_m band_edge_m.0 band_edge_m.1 band_soft_m beam_haze beam_phase_g beam_shadow_stride beam_steps beam_sway
beam_volumetric building_shell_fade cloud_ambient cloud_base_m cloud_coverage cloud_density cloud_powder cloud_res
cloud_shadow cloud_steps cloud_sun_steps cloud_thickness_m clouds collective_repeat_hz collective_step cyclic_return_k
cyclic_sens damage_numbers declination_deg exposure_ev far_windows first_person_body foam_albedo foam_dissolve
foam_ring_speed foam_shore_m foam_threshold foam_tint foam_tint.0 foam_tint.1 foam_tint.2 fog_exponent
fog_layer_density fog_layer_falloff_m fog_level_m fog_scale fog_scale_height_m freeze_cam gi_rate ground_detail haze_km
hide_crosshair hide_viewmodel hydrant_survival invert_y item_glow item_outline_px latitude_deg local_specular
map_tile_cache_mb minimap minimap_m_per_px minimap_rotate minimap_size minutes_per_second moon_scale mouse_sens
night_ambient night_brightness nvg_gain nvg_halation nvg_noise occlude_actors occlusion_cull rain render_scale
rt_denoise rt_mode rt_radius_m rt_shadows scope season shadows shaft_phase_g shaft_steps shaft_strength sign_legible
sign_survival sign_text_m snell_soft snow sparkle_gain sparse_lod_boost structure_fade structure_lod_m.0
structure_lod_m.1 structure_lod_m.2 structure_lod_m.3 structure_lod_m.4 surface_line_px surface_line_scale taa
taa_clamp taa_fade_clamp taa_feedback taa_jitter taa_sharpen time_of_day torch_shadows turbidity underwater_tint
underwater_tint.0 underwater_tint.1 underwater_tint.2 underwater_vis_m vehicle_sel`.split(/\s+/);
const VEHICLE = `assists.abs assists.traction rotor.collective_k rotor.cyclic_k rotor.cyclic_max rotor.drag_fwd rotor.drag_lat
rotor.drag_vert rotor.hover_frac rotor.level_k rotor.pedal_k rotor.pedal_max rotor.thrust_max rotor.vmax
rotor.weathervane_k tuning.accel tuning.brake tuning.drift_fade tuning.grip_k tuning.max_steer tuning.susp_d
tuning.susp_k tuning.vmax`.split(/\s+/);
const WATER = `vol_ambience vol_master vol_sfx vol_vehicle water water_absorb water_absorb.0 water_absorb.1 water_absorb.2
water_deep water_deep.0 water_deep.1 water_deep.2 water_deep_m water_f0 water_level_offset_m water_mid water_mid.0
water_mid.1 water_mid.2 water_mode water_murk water_ocean water_opacity water_refract water_roughness water_shallow
water_shallow.0 water_shallow.1 water_shallow.2 wave_amp wave_amp.0 wave_amp.1 wave_choppy wave_choppy.0 wave_choppy.1
wave_depth_m wave_fade_width wave_tile_m wave_tile_m.0 wave_tile_m.1 weather_speed wind_dir_deg wind_fetch
wind_speed_ms wind_spread`.split(/\s+/);
const WRITE_ONLY = `view_distance_m gpu_mesh greedy vsync fly fly_speed lod lod_half chunk_cache_mb lod_band structures
real_trees buildings structure_dist_m building_dist_m interior_dist_m far_buildings far_terrain infra infra_range_m
data_edge`.split(/\s+/);
const BINDS = `forward back left right jump crouch sprint fire aim interact exit_vehicle reload wheel rack weapon1 weapon2
weapon3 weapon4 weapon5 inventory map collective_up collective_down hud night_vision screenshot`
	.split(/\s+/)
	.map((a) => `bind.${a}`);
const NET = `net.clock.target_depth net.predict.dead_zone_y_m net.vehicles.delay_ticks net.vehicles.max_extrapolate_s
net.drive.pos_eps_m net.drive.error_decay_k net.drive.snap_m`.split(/\s+/);

const ATTACHMENTS = WEAPONS.flatMap((w) => ATTACH.map((f) => `attachments.${w}.${f}`));
const VEHICLES = Array.from({ length: 12 }, (_, i) => VEHICLE.map((f) => `vehicles.${i}.${f}`)).flat();
const READABLE = ['adaptive_structure_lod', 'aerial_strength', 'art_mode', ...ATTACHMENTS, ...WORLD, ...VEHICLES, ...WATER];

const range = (n: number) => [...Array(n).keys()];
const KEY_NAMES = [
	...range(26).map((i) => `Key${String.fromCharCode(65 + i)}`),
	...range(10).map((i) => `Digit${i}`),
	...'Space Enter Tab Backspace CapsLock ShiftLeft ShiftRight ControlLeft ControlRight AltLeft AltRight SuperLeft SuperRight'.split(' '),
	...'ArrowUp ArrowDown ArrowLeft ArrowRight Insert Delete Home End PageUp PageDown'.split(' '),
	...'Minus Equal BracketLeft BracketRight Backslash Semicolon Quote Comma Period Slash'.split(' '),
	...range(10).map((i) => `Numpad${i}`),
	...'NumpadAdd NumpadSubtract NumpadMultiply NumpadDivide NumpadDecimal NumpadEnter'.split(' '),
	...'F5 F8 F9 F10 F12 Mouse1 Mouse2 Mouse3'.split(' '),
];

describe('the registry document', () => {
	test('is what the generator writes from its tables', () => {
		expect(text).toBe(render(registry()));
	});

	test('schema 1 and 587 records, each with the ten members of their types', () => {
		expect(Object.keys(doc)).toEqual(['schema', 'vars']);
		expect(doc.schema).toBe(1);
		expect(vars).toHaveLength(587);
		for (const r of vars) {
			expect(Object.keys(r), r.name).toEqual(['name', 'kind', 'default', 'min', 'max', 'values', 'arity', 'readable', 'wraps', 'help']);
			expect(typeof r.name).toBe('string');
			expect(r.default === null || typeof r.default === 'string', r.name).toBe(true);
			expect(r.min === null || typeof r.min === 'number', r.name).toBe(true);
			expect(r.max === null || typeof r.max === 'number', r.name).toBe(true);
			expect(Array.isArray(r.values) && r.values.every((v) => typeof v === 'string'), r.name).toBe(true);
			expect(Number.isInteger(r.arity), r.name).toBe(true);
			expect(typeof r.readable).toBe('boolean');
			expect(typeof r.wraps).toBe('boolean');
			expect(typeof r.help).toBe('string');
		}
	});

	test('names: unique, 3 to 31 of a-z 0-9 _ ., in the listed registry order', () => {
		expect(new Set(vars.map((r) => r.name)).size).toBe(587);
		for (const r of vars) expect(r.name).toMatch(/^[a-z0-9_.]{3,31}$/);
		expect([WORLD.length, VEHICLES.length, WATER.length, READABLE.length]).toEqual([120, 276, 46, 533]);
		expect(vars.map((r) => r.name)).toEqual([...READABLE, ...WRITE_ONLY, ...BINDS, ...NET]);
	});

	test('the first 533 stand in byte order, vehicle indexes counting numerically', () => {
		const key = (n: string) => n.replace(/^vehicles\.(\d+)\./, (_, i: string) => `vehicles.${i.padStart(2, '0')}.`);
		const head = vars.slice(0, 533).map((r) => key(r.name));
		// Names are ASCII, so comparing code units is comparing bytes.
		expect(head).toEqual([...head].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
	});

	test('kinds and their counts, arity, bounds, values and default forms', () => {
		const kinds = Object.fromEntries(['bool', 'int', 'float', 'enum', 'nums', 'list'].map((k) => [k, count((r) => r.kind === k)]));
		expect(kinds).toEqual({ bool: 113, int: 10, float: 392, enum: 36, nums: 10, list: 26 });
		const numeric = /^\d+(\.\d+)?$/;
		for (const r of vars) {
			const bounded = r.kind === 'int' || r.kind === 'float';
			expect(r.min === null, r.name).toBe(r.max === null);
			if (r.min !== null) expect(r.min, r.name).toBeLessThan(r.max!);
			if (!bounded) expect([r.min, r.max], r.name).toEqual([null, null]);
			if (r.kind !== 'enum' && r.kind !== 'list') expect(r.values, r.name).toEqual([]);
			if (r.kind !== 'nums' && r.kind !== 'list') expect(r.arity, r.name).toBe(1);
			switch (r.kind) {
				case 'bool':
					expect(['true', 'false']).toContain(r.default);
					break;
				case 'int':
					expect(r.min, r.name).not.toBeNull();
					expect(r.default, r.name).toMatch(/^\d+$/);
					break;
				case 'float':
					if (r.default !== null) expect(r.default, r.name).toMatch(numeric);
					break;
				case 'enum':
					expect(r.values.length, r.name).toBeGreaterThanOrEqual(2);
					expect(r.values.length, r.name).toBeLessThanOrEqual(12);
					expect(r.values, r.name).toContain(r.default);
					break;
				case 'nums':
					expect([2, 3], r.name).toContain(r.arity);
					expect(r.default!.split(' ').length, r.name).toBe(r.arity);
					for (const item of r.default!.split(' ')) expect(item, r.name).toMatch(numeric);
					break;
				case 'list':
					expect(r.arity).toBe(4);
					expect(r.values, r.name).toEqual(KEY_NAMES);
					expect(KEY_NAMES, r.name).toContain(r.default);
					break;
			}
		}
		expect(count((r) => r.kind === 'bool' && r.default === 'true')).toBe(23);
		expect(count((r) => r.kind === 'bool' && r.default === 'false')).toBe(90);
		expect(count((r) => r.kind === 'int' && r.min !== null)).toBe(10);
		expect(count((r) => r.kind === 'float' && r.min !== null)).toBe(344);
		expect(count((r) => r.kind === 'float' && r.min === null)).toBe(48);
		expect(count((r) => r.kind === 'nums' && r.arity === 2)).toBe(4);
		expect(count((r) => r.kind === 'nums' && r.arity === 3)).toBe(6);
	});

	test('bounds are written with a fraction, for int records too', () => {
		const written = [...text.matchAll(/"(min|max)":(null|[^,}]+)/g)].map((m) => m[2]).filter((v) => v !== 'null');
		expect(written).toHaveLength(2 * (344 + 10));
		for (const v of written) expect(v).toMatch(/^-?\d+\.\d+$/);
	});

	test('the 93 key names, the same in every list record', () => {
		expect(KEY_NAMES).toHaveLength(93);
		expect(vars.filter((r) => r.kind === 'list').map((r) => r.name)).toEqual(BINDS);
		expect(vars.filter((r) => r.name.startsWith('bind.')).map((r) => r.kind)).toEqual(Array(26).fill('list'));
	});

	test('the 36 enums with their values and defaults', () => {
		const enums = vars.filter((r) => r.kind === 'enum').map((r) => [r.name, r.values.join(' '), r.default]);
		const body = (f: string, values: string, def: string) => WEAPONS.map((w) => [`attachments.${w}.${f}`, values, def]);
		const expected = [
			...body('grip_body', 'Vertical Angled', 'Vertical'),
			...body('optic_body', 'Dot Holo Acog Scope', 'Dot'),
			...body('rail_body', 'Laser Light Combo', 'Laser'),
			['scope', 'Fixed3 Fixed4 Fixed8 Fixed16 Variable Variable416', 'Fixed4'],
			['season', 'Spring Summer Fall', 'Summer'],
			['vehicle_sel', 'Sedan F150 Tahoe Mh6 Civic Camry CherokeeXj Explorer Tacoma Ck1500 Skiff Motorboat', 'Sedan'],
		];
		const sort = (a: unknown[][]) => [...a].sort((x, y) => String(x[0]).localeCompare(String(y[0])));
		expect(sort(enums)).toEqual(sort(expected));
	});

	test('attachment fields: the three bodies are enums, the other five bools', () => {
		for (const name of ATTACHMENTS) expect(get(name).kind, name).toBe(name.endsWith('_body') ? 'enum' : 'bool');
	});

	test('a vehicle field has one kind, bounds, readable and help for all twelve indexes', () => {
		for (const field of VEHICLE) {
			const recs = range(12).map((i) => get(`vehicles.${i}.${field}`));
			expect(recs[0].kind, field).toBe(field.startsWith('assists.') ? 'bool' : 'float');
			for (const r of recs)
				expect([r.kind, r.min, r.max, r.readable, r.help], r.name).toEqual([recs[0].kind, recs[0].min, recs[0].max, recs[0].readable, recs[0].help]);
		}
	});

	test('telling records exactly', () => {
		const KEYS = 'keys';
		const rows: [string, string, string | null, number | null, number | null, number, string[] | typeof KEYS, boolean, boolean, string][] = [
			['adaptive_structure_lod', 'bool', 'true', null, null, 1, [], true, false, 'pull the LOD bands in under closed canopy'],
			['aerial_strength', 'float', '1', 0, 3, 1, [], true, false, 'how thick the world-referenced haze is, as a multiplier on haze_km'],
			['art_mode', 'int', '0', 0, 2, 1, [], true, false, '0 palette, 1 textured, 2 pack'],
			['declination_deg', 'float', '23.44', -23.44, 23.44, 1, [], true, false, 'solar declination — the season'],
			['time_of_day', 'float', '9.93', 0, 24, 1, [], true, true, 'hours; wraps, so 24 is midnight'],
			['wind_dir_deg', 'float', '45', null, null, 1, [], true, false, ''],
			['season', 'enum', 'Summer', null, null, 1, ['Spring', 'Summer', 'Fall'], true, false, 'which palette the foliage wears'],
			['foam_tint', 'nums', '0.92 0.95 0.97', null, null, 3, [], true, false, ''],
			['underwater_tint.0', 'float', '0.03', 0, 1, 1, [], true, false, 'colour fog fades to underwater, linear'],
			['view_distance_m', 'float', '1400', 128, 2048, 1, [], false, false, 'streaming radius, metres'],
			['vsync', 'bool', 'true', null, null, 1, [], false, false, 'wait for vblank'],
			['chunk_cache_mb', 'int', '512', 0, 8192, 1, [], false, false, 'RAM held for evicted chunks so walking back does not regenerate them, MiB; 0 disables'],
			['bind.forward', 'list', 'KeyW', null, null, 4, KEYS, true, false, 'Move forward'],
			['bind.fire', 'list', 'Mouse1', null, null, 4, KEYS, true, false, 'Fire'],
			['net.drive.snap_m', 'float', null, 0.1, 64, 1, [], true, false, 'past this the error is a teleport, not something to glide across'],
		];
		for (const [name, kind, def, min, max, arity, values, readable, wraps, help] of rows) {
			expect(get(name), name).toEqual({ name, kind, default: def, min, max, values: values === KEYS ? KEY_NAMES : values, arity, readable, wraps, help });
		}
	});

	test('only time_of_day wraps', () => {
		expect(vars.filter((r) => r.wraps).map((r) => r.name)).toEqual(['time_of_day']);
	});

	test('21 unreadable records, one block after the readable ones: 12 bool, 6 float, 3 int', () => {
		const idx = vars.flatMap((r, i) => (r.readable ? [] : [i]));
		expect(idx).toEqual(range(21).map((i) => 533 + i));
		const kinds = vars.filter((r) => !r.readable).map((r) => r.kind);
		expect(['bool', 'float', 'int'].map((k) => kinds.filter((x) => x === k).length)).toEqual([12, 6, 3]);
	});

	test('null defaults: exactly the seven net. variables, all bounded floats', () => {
		expect(vars.filter((r) => r.default === null).map((r) => r.name)).toEqual(NET);
		for (const n of NET) expect([get(n).kind, get(n).min !== null]).toEqual(['float', true]);
	});

	test('every nums variable is followed by its item floats, whose defaults are its items', () => {
		const itemNames = new Set<string>();
		vars.forEach((r, i) => {
			if (r.kind !== 'nums') return;
			const parts = r.default!.split(' ');
			parts.forEach((p, k) => {
				const item = vars[i + 1 + k];
				itemNames.add(item.name);
				const bounds = r.name === 'underwater_tint' ? [0, 1] : [null, null];
				expect([item.name, item.kind, item.default, item.min, item.max]).toEqual([`${r.name}.${k}`, 'float', p, ...bounds]);
			});
		});
		expect(itemNames.size).toBe(26);
		// The only other numbered names: the five LOD distances, with no nums before them.
		const numbered = vars.filter((r) => /\.\d$/.test(r.name) && !itemNames.has(r.name)).map((r) => r.name);
		expect(numbered).toEqual(range(5).map((i) => `structure_lod_m.${i}`));
		expect(byName.has('structure_lod_m')).toBe(false);
	});

	test('help: at most 85 characters, 59 empty (48 float, 10 nums, water_ocean), bind help capitalised', () => {
		for (const r of vars) expect(r.help.length, r.name).toBeLessThanOrEqual(85);
		const empty = vars.filter((r) => r.help === '');
		expect(empty).toHaveLength(59);
		expect(empty.filter((r) => r.kind === 'float')).toHaveLength(48);
		expect(empty.filter((r) => r.kind === 'nums')).toHaveLength(10);
		expect(empty.filter((r) => r.kind === 'bool').map((r) => r.name)).toEqual(['water_ocean']);
		for (const n of BINDS) expect(get(n).help, n).toMatch(/^[A-Z][A-Za-z0-9 ]*$/);
	});

	test('every default that is not null passes checkValue', () => {
		const failing = vars.filter((r) => r.default !== null).map((r) => [r.name, checkValue(r, r.default!)]).filter(([, t]) => t !== '');
		expect(failing).toEqual([]);
	});
});
